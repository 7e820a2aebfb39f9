#!/bin/sh
# Lays out the root file system of the host sandbox test image in $1 and packs it into $2: this
# machine's own GNU tools (GNU find has -printf, which the listing needs) with the libraries they
# load, a /bin/sh, and the empty folders the sandbox mounts over.
set -eu
root=$1
tar_file=$2
mkdir -p "$root/usr/bin" "$root/approved" "$root/workspace" "$root/tmp" "$root/etc"
ln -sfn usr/bin "$root/bin"
for tool in env timeout sh find sort head cat cp mkdir mv ls rm sleep seq touch yes wc dd; do
    source=/usr/bin/$tool
    [ -e "$source" ] || source=/bin/$tool
    cp -L "$source" "$root/usr/bin/$tool"
    ldd "$source" 2>/dev/null | awk '/=>/ {print $3} /^[[:space:]]*\// {print $1}' | while read -r library; do
        [ -n "$library" ] && [ -e "$library" ] || continue
        mkdir -p "$root$(dirname "$library")"
        cp -L "$library" "$root$library"
    done
done
chmod 1777 "$root/tmp" "$root/workspace"
echo 'root:x:0:0::/:/bin/sh' > "$root/etc/passwd"
tar -C "$root" -cf "$tar_file" .
