#!/usr/bin/python3
"""Compose v2 for tests, on top of this machine's real Podman.

Debian's Podman has no `compose` subcommand and Debian has no Compose v2, so the `podman` wrapper
beside this file hands `podman [global flags] compose ...` to this program, which does the part of
Compose v2 that the desktop program uses, with Compose's names, labels and output formats, by
speaking to the engine's REST API on its unix socket, as Compose does: the socket `--url` names,
else CONTAINER_HOST, else the connection `--connection` or CONTAINER_CONNECTION names (the one
lookup that runs the real Podman, ZEPHLIN_REAL_PODMAN), else Podman's default socket. No engine
client runs for what the API answers; the engine's errors read as the daemon's.

What it reads: `-f` (repeatable) or COMPOSE_FILE (split at COMPOSE_PATH_SEPARATOR, ":" by default
on Linux) or the first of compose.yaml, compose.yml, docker-compose.yml, docker-compose.yaml with
its override file; `.env` in the project folder (or every `--env-file`) and the process
environment (which wins) for `${...}` interpolation; `--profile` and COMPOSE_PROFILES; `-p`,
COMPOSE_PROJECT_NAME, the top-level `name` and the folder name for the project; `--project-directory`.
Several files merge as Compose merges them (`!override` and `!reset` included).

With ZEPHLIN_COMPOSE_LOG set, each call appends its arguments after `compose` (a JSON array, one
line) to that file.

What it runs: `version`, `config` (`--format json|yaml`, `--environment`, `--images`,
`--services`, `--volumes`, `--profiles`), `up -d` (`--no-build`, `--pull never`, `--no-deps`,
`--wait`, `--wait-timeout N`, `--force-recreate`, `--remove-orphans`), `ps`, `logs`, `start`,
`restart`, `stop`, `down` and `exec`; with ZEPHLIN_COMPOSE_PULLS=1 also `pull` (`--policy
missing|always`, `--quiet`, `--ignore-pull-failures`, `--help`), through the engine's compatible
pull endpoint, whose per-layer byte counts become Compose's progress lines (JSON with `--progress
json`, on standard error), and `compose --help`. Anything else, and any flag it does not know,
exits 125 naming it, so a test never relies on something that is silently left out.

Limits, by design: one container per service; no builds, `run`, attached `up` or `logs -f`, and no
pulls in `up`; healthchecks are run by this program (the API's healthcheck run) while it waits,
since there is no systemd here to time them; network creation is serialised machine-wide until a
container has joined the new network, because Podman only sees a bridge name or subnet as taken
once it is live.
"""

import datetime
import fcntl
import hashlib
import http.client
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # keeps the source folder clean

import yaml  # Debian's python3-yaml

VERSION = "5.5.1"
USAGE_EXIT = 125
STAND_IN = "compose stand-in"


class UsageError(Exception):
    """An argument, subcommand or compose file key this stand-in does not know: exit 125, with a
    message that names it after "compose stand-in: "."""


class ComposeError(Exception):
    """A failure Compose itself would report: exit 1 (or the given code)."""

    def __init__(self, message, code=1):
        super().__init__(message)
        self.code = code


def warn(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def progress(kind, name, what):
    # Compose's plain progress lines, on standard error.
    warn(" %s %s  %s" % (kind, name, what))


# ---- the engine -----------------------------------------------------------------------------------


class Engine:
    """The engine's REST API on its unix socket: Podman's own API, and for pulls the compatible
    one, whose stream carries each layer's byte progress. The socket is the one the global flags
    name (`--url`, else CONTAINER_HOST, else the connection `--connection` or CONTAINER_CONNECTION
    names), or Podman's default one; only a connection's lookup starts the real Podman client."""

    PREFIX = "/v4.0.0/libpod"

    def __init__(self, executable, global_flags):
        self.executable = executable
        self.global_flags = global_flags
        self._socket = None

    def argv(self, args):
        return [self.executable] + self.global_flags + list(args)

    @property
    def socket_path(self):
        if self._socket is None:
            self._socket = self._find_socket()
        return self._socket

    def _find_socket(self):
        url = None
        connection = None
        i = 0
        while i < len(self.global_flags):
            flag = self.global_flags[i]
            name, eq, inline = flag.partition("=")
            if name in ("--url", "--connection", "-c"):
                value = inline if eq else (self.global_flags[i + 1] if i + 1 < len(self.global_flags) else "")
                if name == "--url":
                    url = value
                else:
                    connection = value
                i += 1 if eq else 2
                continue
            i += 1
        if url is None and connection is None:
            url = os.environ.get("CONTAINER_HOST")
            connection = os.environ.get("CONTAINER_CONNECTION")
        if url is None and connection:
            url = self._connection_url(connection)
        if url is None:
            url = "unix:///run/podman/podman.sock" if os.geteuid() == 0 else \
                "unix://%s/podman/podman.sock" % os.environ.get("XDG_RUNTIME_DIR", "/run/user/%d" % os.geteuid())
        if not url.startswith("unix://"):
            raise UsageError("speaks to an engine on a unix socket only (%s)" % url)
        return url[len("unix://"):]

    def _connection_url(self, name):
        done = subprocess.run([self.executable, "system", "connection", "list", "--format", "json"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for entry in json.loads(done.stdout or b"[]"):
                if entry.get("Name") == name:
                    return entry.get("URI")
        except ValueError:
            pass
        raise ComposeError('Error response from daemon: connection "%s" not found' % name)

    def connect(self, timeout=None):
        return UnixConnection(self.socket_path, timeout)

    def request(self, method, path, query=None, body=None, compat=False):
        """(status, body bytes) of one call; a failed connection is the daemon's error."""
        target = ("/v4.0.0" if compat else self.PREFIX) + path
        if query:
            target += "?" + urllib.parse.urlencode(query)
        payload = json.dumps(body).encode("utf-8") if body is not None else None
        connection = self.connect()
        try:
            connection.request(method, target, body=payload,
                               headers={"Content-Type": "application/json"} if payload is not None else {})
            response = connection.getresponse()
            return response.status, response.read()
        except OSError as error:
            raise ComposeError("Error response from daemon: unable to connect to Podman socket: %s" % error)
        finally:
            connection.close()

    def call(self, method, path, query=None, body=None):
        """The decoded answer of a call that must succeed (2xx or 304)."""
        status, data = self.request(method, path, query, body)
        if status >= 400:
            raise ComposeError(daemon_error(status, data))
        if not data:
            return None
        try:
            return json.loads(data)
        except ValueError:
            return data

    def inspect(self, kind, names):
        """Inspection records of the named objects that still exist."""
        found = []
        for name in names:
            status, data = self.request("GET", "/%ss/%s/json" % (kind, urllib.parse.quote(name, safe="")))
            if status == 200:
                found.append(json.loads(data))
            elif status != 404:
                raise ComposeError(daemon_error(status, data))
        return found

    def container_ids(self, labels):
        filters = json.dumps({"label": labels})
        return [c["Id"] for c in self.call("GET", "/containers/json", {"all": "true", "filters": filters}) or []]

    def image_exists(self, image):
        status, data = self.request("GET", "/images/%s/exists" % urllib.parse.quote(image, safe=""))
        if status >= 400 and status != 404:
            raise ComposeError(daemon_error(status, data))
        return status < 400

    def container(self, action, container, query=None):
        quoted = urllib.parse.quote(container, safe="")
        if action == "remove":
            return self.call("DELETE", "/containers/" + quoted, query)
        status, data = self.request("POST", "/containers/%s/%s" % (quoted, action), query)
        if status >= 400:
            message = daemon_error(status, data)
            if action == "start":
                # Podman's client names the container it could not start by its full id.
                message = message.replace(": ", ': unable to start container "%s": ' % container, 1)
            raise ComposeError(message)
        return None

    def healthcheck(self, container):
        """The container's health after one run of its check; None when it cannot be run."""
        status, data = self.request("GET", "/containers/%s/healthcheck" % urllib.parse.quote(container, safe=""))
        if status != 200:
            return None
        return (json.loads(data) or {}).get("Status") or ""

    def logs(self, container, tail, timestamps):
        """(standard output, standard error) bytes of the container's log."""
        record = self.inspect("container", [container])
        tty = bool(record and (record[0].get("Config") or {}).get("Tty"))
        query = {"stdout": "true", "stderr": "true", "timestamps": "true" if timestamps else "false"}
        if tail is not None:
            query["tail"] = tail
        status, data = self.request("GET", "/containers/%s/logs" % urllib.parse.quote(container, safe=""), query)
        if status >= 400:
            raise ComposeError(daemon_error(status, data))
        if tty:
            return data, b""
        streams = {1: bytearray(), 2: bytearray()}
        for kind, piece in frames(data):
            streams[2 if kind == 2 else 1].extend(piece)
        return bytes(streams[1]), bytes(streams[2])


class UnixConnection(http.client.HTTPConnection):
    """HTTP over the engine's unix socket."""

    def __init__(self, path, timeout=None):
        super().__init__("d", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if self.timeout is not None:
            self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def frames(data):
    """(stream, bytes) of a multiplexed attach or log stream: an 8-byte header (stream, 0, 0, 0,
    a big-endian length) before each piece."""
    i = 0
    while i + 8 <= len(data):
        kind = data[i]
        size = int.from_bytes(data[i + 4:i + 8], "big")
        yield kind, data[i + 8:i + 8 + size]
        i += 8 + size


def daemon_error(status, data):
    # Compose shows the engine API's errors as the daemon's.
    text = ""
    try:
        record = json.loads(data)
        text = (record.get("message") or record.get("cause") or "") if isinstance(record, dict) else ""
    except ValueError:
        text = data.decode("utf-8", "replace").strip()
    return "Error response from daemon: " + (text or "the engine failed without a message (%d)" % status)


# ---- arguments ------------------------------------------------------------------------------------


class Flags:
    """Flags of one command: name -> (aliases, takes a value, repeatable)."""

    def __init__(self, command, spec, interspersed=True):
        self.command = command
        self.spec = spec
        self.interspersed = interspersed
        self.lookup = {}
        for name, (aliases, _, _) in spec.items():
            for alias in (name,) + tuple(aliases):
                self.lookup[alias] = name

    def parse(self, args):
        values = {name: ([] if repeat else (None if takes else False)) for name, (_, takes, repeat) in self.spec.items()}
        positional = []
        i = 0
        while i < len(args):
            arg = args[i]
            if arg == "--":
                positional.extend(args[i + 1:])
                break
            if arg.startswith("-") and arg != "-":
                if arg.startswith("--"):
                    name, eq, inline = arg.partition("=")
                    expanded = [(name, inline if eq else None)]
                else:
                    # Short flags may be grouped (-aq) and a value may follow at once (-t0).
                    expanded = []
                    j = 1
                    while j < len(arg):
                        short = "-" + arg[j]
                        canonical = self.lookup.get(short)
                        if canonical is None:
                            raise UsageError("unknown shorthand flag: '%s' in %s" % (arg[j], arg))
                        if self.spec[canonical][1]:
                            rest = arg[j + 1:]
                            expanded.append((short, rest if rest else None))
                            break
                        expanded.append((short, None))
                        j += 1
                for flag, inline in expanded:
                    canonical = self.lookup.get(flag)
                    if canonical is None:
                        raise UsageError("unknown flag: %s" % flag)
                    _, takes, repeat = self.spec[canonical]
                    if takes:
                        if inline is None:
                            i += 1
                            if i >= len(args):
                                raise UsageError("flag needs an argument: %s" % flag)
                            inline = args[i]
                        if repeat:
                            values[canonical].append(inline)
                        else:
                            values[canonical] = inline
                    else:
                        if inline not in (None, "true", "false"):
                            raise UsageError("invalid argument %r for %s" % (inline, flag))
                        values[canonical] = inline != "false"
                i += 1
                continue
            positional.append(arg)
            if not self.interspersed:
                positional.extend(args[i + 1:])
                break
            i += 1
        return values, positional


PODMAN_GLOBALS = {
    "--connection": True, "-c": True, "--url": True, "--identity": True, "--log-level": True,
    "--remote": False, "-r": False,
}


def split_podman_globals(argv):
    flags = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        name = arg.split("=", 1)[0]
        if name not in PODMAN_GLOBALS:
            break
        flags.append(arg)
        if PODMAN_GLOBALS[name] and "=" not in arg:
            i += 1
            if i < len(argv):
                flags.append(argv[i])
        i += 1
    return flags, argv[i:]


COMPOSE_GLOBALS = Flags("compose", {
    "--file": (("-f",), True, True),
    "--project-name": (("-p",), True, False),
    "--profile": ((), True, True),
    "--env-file": ((), True, True),
    "--project-directory": ((), True, False),
    "--ansi": ((), True, False),
    "--progress": ((), True, False),
}, interspersed=False)


# ---- .env files and interpolation -----------------------------------------------------------------

NAME = re.compile(r"[_A-Za-z][_A-Za-z0-9]*")


class Interpolator:
    def __init__(self, lookup):
        self.lookup = lookup
        self.warned = set()

    def expand(self, text, where=""):
        out = []
        i = 0
        while i < len(text):
            c = text[i]
            if c != "$":
                out.append(c)
                i += 1
                continue
            if text.startswith("$$", i):
                out.append("$")
                i += 2
                continue
            if text.startswith("${", i):
                end = self._closing(text, i + 2)
                if end < 0:
                    raise ComposeError("Invalid template: %r%s" % (text, where))
                out.append(self._braced(text[i + 2:end], text, where))
                i = end + 1
                continue
            match = NAME.match(text, i + 1)
            if match:
                out.append(self._value(match.group(0)))
                i = match.end()
                continue
            out.append("$")
            i += 1
        return "".join(out)

    @staticmethod
    def _closing(text, start):
        depth = 1
        i = start
        while i < len(text):
            if text.startswith("${", i):
                depth += 1
                i += 2
                continue
            if text[i] == "}":
                depth -= 1
                if depth == 0:
                    return i
            i += 1
        return -1

    def _value(self, name):
        value = self.lookup(name)
        if value is None:
            if name not in self.warned:
                self.warned.add(name)
                warn('WARN[0000] The "%s" variable is not set. Defaulting to a blank string.' % name)
            return ""
        return value

    def _braced(self, body, text, where):
        match = NAME.match(body)
        if not match:
            raise ComposeError("Invalid template: %r%s" % (text, where))
        name = match.group(0)
        rest = body[match.end():]
        if rest == "":
            return self._value(name)
        value = self.lookup(name)
        for op in (":-", "-", ":?", "?", ":+", "+"):
            if rest.startswith(op):
                arg = rest[len(op):]
                empty_counts = op.startswith(":")
                missing = value is None or (empty_counts and value == "")
                if op in (":-", "-"):
                    return self.expand(arg, where) if missing else value
                if op in (":?", "?"):
                    if missing:
                        raise ComposeError("required variable %s is missing a value: %s" % (name, self.expand(arg, where)))
                    return value
                return "" if missing else self.expand(arg, where)
        raise ComposeError("Invalid template: %r%s" % (text, where))


def read_env_file(path, lookup, required=True):
    """The settings of a .env file in Compose's reading: KEY=value lines, `export` allowed, '...'
    literal, "..." with escapes and interpolation, unquoted values interpolated and cut at " #"."""
    try:
        with open(path, "rb") as handle:
            text = handle.read().decode("utf-8")
    except FileNotFoundError:
        if required:
            raise ComposeError("env file %s not found: stat %s: no such file or directory" % (path, path))
        return {}
    except (OSError, UnicodeDecodeError) as error:
        raise ComposeError("failed to read %s: %s" % (path, error))
    values = {}

    def known(name):
        if name in values:
            return values[name]
        return lookup(name)

    interpolate = Interpolator(known)
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\r").strip()
        i += 1
        if not line or line.startswith("#"):
            continue
        if line.startswith("export "):
            line = line[len("export "):].lstrip()
        key, eq, value = line.partition("=")
        key = key.strip()
        if not eq or not key:
            continue
        value = value.strip()
        if value[:1] in ("'", '"'):
            quote = value[0]
            body = value[1:]
            # A quoted value may run over several lines.
            while not _closes(body, quote) and i < len(lines):
                body += "\n" + lines[i].rstrip("\r")
                i += 1
            end = _closing_quote(body, quote)
            inner = body[:end] if end >= 0 else body
            if quote == '"':
                inner = interpolate.expand(_unescape(inner))
            values[key] = inner
            continue
        comment = re.search(r"\s#", value)
        if comment:
            value = value[:comment.start()].rstrip()
        values[key] = interpolate.expand(value)
    return values


def _closing_quote(body, quote):
    i = 0
    while i < len(body):
        if body[i] == "\\" and quote == '"':
            i += 2
            continue
        if body[i] == quote:
            return i
        i += 1
    return -1


def _closes(body, quote):
    return _closing_quote(body, quote) >= 0


def _unescape(text):
    table = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "$": "$$"}
    out = []
    i = 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in table:
            out.append(table[text[i + 1]])
            i += 2
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


# ---- YAML in Compose's reading --------------------------------------------------------------------


class Reset:
    """`!reset`: the key is dropped from what the earlier files said."""


class Override:
    """`!override`: the value replaces what the earlier files said instead of merging with it."""

    def __init__(self, value):
        self.value = value


class ComposeLoader(yaml.SafeLoader):
    """YAML 1.2 core scalars, as Compose reads them: `yes`, `on` and `0755` stay texts, and a bare
    `8080:80` is not a base-60 number."""


ComposeLoader.yaml_implicit_resolvers = {}
for _tag, _pattern, _first in (
        ("tag:yaml.org,2002:bool", r"^(?:true|True|TRUE|false|False|FALSE)$", "tTfF"),
        ("tag:yaml.org,2002:int", r"^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$", "-+0123456789"),
        ("tag:yaml.org,2002:float",
         r"^(?:[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$",
         "-+0123456789."),
        ("tag:yaml.org,2002:null", r"^(?:~|null|Null|NULL|)$", ["~", "n", "N", ""]),
        ("tag:yaml.org,2002:merge", r"^(?:<<)$", "<"),
):
    ComposeLoader.add_implicit_resolver(_tag, re.compile(_pattern), list(_first))


def _construct_int(loader, node):
    text = loader.construct_scalar(node)
    if text.startswith("0o"):
        return int(text[2:], 8)
    if text.startswith("0x"):
        return int(text[2:], 16)
    return int(text)


ComposeLoader.add_constructor("tag:yaml.org,2002:int", _construct_int)


def _construct_tagged(kind):
    def construct(loader, node):
        if isinstance(node, yaml.ScalarNode):
            value = loader.construct_scalar(node)
        elif isinstance(node, yaml.SequenceNode):
            value = loader.construct_sequence(node, deep=True)
        else:
            value = loader.construct_mapping(node, deep=True)
        return Reset() if kind == "reset" else Override(value)
    return construct


ComposeLoader.add_constructor("!reset", _construct_tagged("reset"))
ComposeLoader.add_constructor("!override", _construct_tagged("override"))


def scalar_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None:
        return ""
    return str(value)


def interpolate_tree(value, interpolate, where):
    if isinstance(value, str):
        return interpolate.expand(value, where)
    if isinstance(value, dict):
        return {key: interpolate_tree(item, interpolate, where) for key, item in value.items()}
    if isinstance(value, list):
        return [interpolate_tree(item, interpolate, where) for item in value]
    if isinstance(value, Override):
        return Override(interpolate_tree(value.value, interpolate, where))
    return value


# ---- the project model ----------------------------------------------------------------------------

SERVICE_KEYS = {
    "image", "command", "entrypoint", "environment", "env_file", "ports", "volumes", "depends_on",
    "profiles", "labels", "networks", "healthcheck", "restart", "user", "working_dir", "hostname",
    "stop_signal", "stop_grace_period", "container_name", "pull_policy", "tty", "stdin_open",
    "privileged", "read_only", "init", "extra_hosts", "cap_add", "cap_drop", "security_opt", "tmpfs",
    "shm_size", "dns", "expose",
    # Read and left alone: nothing is built here, and Podman keeps its own logs.
    "build", "logging",
}
TOP_KEYS = {"version", "name", "services", "volumes", "networks"}
MAPPING_MERGE = {"environment", "labels", "depends_on", "networks", "healthcheck"}
LIST_APPEND = {"ports", "extra_hosts", "cap_add", "cap_drop", "security_opt", "tmpfs", "dns", "expose"}


def as_list(value, what):
    if value is None:
        return []
    if isinstance(value, str):
        return [value]
    if not isinstance(value, list):
        raise ComposeError("%s must be a list" % what)
    return value


def mapping_of(value, what, separator="="):
    """A Compose mapping that may also be written as a list of KEY=value texts."""
    if value is None:
        return {}
    if isinstance(value, dict):
        return {str(key): (None if item is None else scalar_text(item)) for key, item in value.items()}
    if isinstance(value, list):
        out = {}
        for item in value:
            text = scalar_text(item)
            key, eq, rest = text.partition(separator)
            out[key] = rest if eq else None
        return out
    raise ComposeError("%s must be a mapping" % what)


def parse_duration(text, what):
    """Seconds of a Go duration ("10s", "1m30s", "500ms")."""
    if isinstance(text, (int, float)):
        return float(text)
    total = 0.0
    units = {"h": 3600, "m": 60, "s": 1, "ms": 0.001, "us": 1e-6, "ns": 1e-9}
    pieces = re.findall(r"([0-9.]+)(ms|us|ns|h|m|s)", text)
    if not pieces or "".join(a + b for a, b in pieces) != text:
        raise ComposeError("invalid duration %r for %s" % (text, what))
    for number, unit in pieces:
        total += float(number) * units[unit]
    return total


def parse_port(item, service):
    if isinstance(item, dict):
        unknown = set(item) - {"target", "published", "host_ip", "protocol", "mode", "name", "app_protocol"}
        if unknown:
            raise UsageError("does not read ports.%s (service %s)" % (sorted(unknown)[0], service))
        port = {"mode": item.get("mode", "ingress"), "target": int(item["target"]), "protocol": item.get("protocol", "tcp")}
        if item.get("host_ip"):
            port["host_ip"] = str(item["host_ip"])
        if item.get("published") not in (None, ""):
            port["published"] = scalar_text(item["published"])
        return port
    text = scalar_text(item)
    protocol = "tcp"
    if "/" in text:
        text, protocol = text.rsplit("/", 1)
    host_ip = None
    if text.startswith("["):
        end = text.find("]")
        if end < 0 or text[end + 1:end + 2] != ":":
            raise ComposeError("invalid port %r (service %s)" % (scalar_text(item), service))
        host_ip = text[1:end]
        text = text[end + 2:]
        parts = text.split(":")
        parts = [None] + parts if len(parts) == 1 else parts
        published, target = parts if len(parts) == 2 else (None, None)
    else:
        parts = text.split(":")
        if len(parts) == 1:
            published, target = None, parts[0]
        elif len(parts) == 2:
            published, target = parts
        elif len(parts) == 3:
            host_ip, published, target = parts
        else:
            raise ComposeError("invalid port %r (service %s)" % (scalar_text(item), service))
    if target is None or not target.isdigit() or (published and not published.isdigit()):
        if target and "-" in target:
            raise UsageError("does not read port ranges (service %s)" % service)
        raise ComposeError("invalid port %r (service %s)" % (scalar_text(item), service))
    port = {"mode": "ingress", "target": int(target), "protocol": protocol}
    if host_ip:
        port["host_ip"] = host_ip
    if published:
        port["published"] = published
    return port


def parse_volume_mount(item, service, base):
    if isinstance(item, dict):
        mount = {key: value for key, value in item.items()}
        if "type" not in mount or "target" not in mount:
            raise ComposeError("volumes of service %s need a type and a target" % service)
        if mount["type"] not in ("volume", "bind", "tmpfs"):
            raise UsageError("does not mount %s volumes (service %s)" % (mount["type"], service))
        if mount["type"] == "bind":
            mount["source"] = resolve_path(str(mount["source"]), base)
        return mount
    text = scalar_text(item)
    parts = text.split(":")
    mode = None
    if len(parts) == 1:
        return {"type": "volume", "target": parts[0], "volume": {}}
    if len(parts) == 3:
        mode = parts[2]
    elif len(parts) != 2:
        raise ComposeError("invalid volume %r (service %s)" % (text, service))
    source, target = parts[0], parts[1]
    if source.startswith(("/", ".", "~")):
        mount = {"type": "bind", "source": resolve_path(source, base), "target": target, "bind": {"create_host_path": True}}
    else:
        mount = {"type": "volume", "source": source, "target": target, "volume": {}}
    if mode:
        modes = mode.split(",")
        if "ro" in modes:
            mount["read_only"] = True
        if "z" in modes or "Z" in modes:
            mount.setdefault("bind", {})["selinux"] = "z" if "z" in modes else "Z"
    return mount


def resolve_path(path, base):
    path = os.path.expanduser(path)
    return os.path.normpath(path if os.path.isabs(path) else os.path.join(base, path))


def normalize_service(name, raw, base, interpolation_env):
    """The service in the form `config --format json` prints, plus the keys an `!override` or
    `!reset` marked, for merging with later files."""
    if not isinstance(raw, dict):
        raise ComposeError("service %s must be a mapping" % name)
    service = {}
    overrides, resets = set(), set()
    for key, value in raw.items():
        if key.startswith("x-"):
            continue
        if key not in SERVICE_KEYS:
            raise UsageError("does not read services.%s.%s" % (name, key))
        if isinstance(value, Reset):
            resets.add(key)
            continue
        if isinstance(value, Override):
            overrides.add(key)
            value = value.value
        what = "services.%s.%s" % (name, key)
        if key in ("command", "entrypoint"):
            service[key] = None if value is None else (shlex.split(value) if isinstance(value, str) else [scalar_text(v) for v in value])
        elif key == "environment":
            env = mapping_of(value, what)
            service[key] = {k: (v if v is not None else interpolation_env.get(k)) for k, v in env.items()}
        elif key == "env_file":
            files = []
            for entry in as_list(value, what):
                if isinstance(entry, dict):
                    files.append({"path": resolve_path(str(entry["path"]), base), "required": bool(entry.get("required", True))})
                else:
                    files.append({"path": resolve_path(str(entry), base), "required": True})
            service[key] = files
        elif key == "ports":
            service[key] = [parse_port(item, name) for item in as_list(value, what)]
        elif key == "expose":
            service[key] = [scalar_text(item) for item in as_list(value, what)]
        elif key == "volumes":
            service[key] = [parse_volume_mount(item, name, base) for item in as_list(value, what)]
        elif key == "depends_on":
            if isinstance(value, list):
                service[key] = {str(dep): {"condition": "service_started", "required": True} for dep in value}
            elif isinstance(value, dict):
                deps = {}
                for dep, spec in value.items():
                    spec = spec or {}
                    condition = spec.get("condition", "service_started")
                    if condition not in ("service_started", "service_healthy", "service_completed_successfully"):
                        raise ComposeError("invalid depends_on condition %r (service %s)" % (condition, name))
                    deps[str(dep)] = {"condition": condition, "required": bool(spec.get("required", True))}
                    if "restart" in spec:
                        deps[str(dep)]["restart"] = bool(spec["restart"])
                service[key] = deps
            else:
                raise ComposeError("%s must be a list or a mapping" % what)
        elif key == "profiles":
            service[key] = [scalar_text(p) for p in as_list(value, what)]
        elif key == "labels":
            service[key] = {k: (v or "") for k, v in mapping_of(value, what).items()}
        elif key == "networks":
            if isinstance(value, list):
                service[key] = {str(n): None for n in value}
            elif isinstance(value, dict):
                service[key] = {str(n): (spec or None) for n, spec in value.items()}
            else:
                raise ComposeError("%s must be a list or a mapping" % what)
        elif key == "healthcheck":
            check = dict(value or {})
            if "test" in check and isinstance(check["test"], str):
                check["test"] = ["CMD-SHELL", check["test"]]
            service[key] = check
        elif key == "extra_hosts":
            if isinstance(value, dict):
                service[key] = ["%s=%s" % (host, scalar_text(ip)) for host, ip in value.items()]
            else:
                service[key] = [scalar_text(item).replace(":", "=", 1) if "=" not in scalar_text(item) else scalar_text(item)
                                for item in as_list(value, what)]
        elif key in ("cap_add", "cap_drop", "security_opt", "tmpfs", "dns"):
            service[key] = [scalar_text(item) for item in as_list(value, what)]
        elif key in ("tty", "stdin_open", "privileged", "read_only", "init"):
            service[key] = bool(value)
        elif key in ("build", "logging"):
            service[key] = value
        else:
            service[key] = scalar_text(value)
    return service, overrides, resets


def merge_service(base, later):
    merged = dict(base[0])
    service, overrides, resets = later
    for key in resets:
        merged.pop(key, None)
    for key, value in service.items():
        if key in overrides or key not in merged:
            merged[key] = value
        elif key in MAPPING_MERGE:
            combined = dict(merged[key] or {})
            combined.update(value or {})
            merged[key] = combined
        elif key in LIST_APPEND:
            combined = list(merged[key])
            combined.extend(item for item in value if item not in combined)
            merged[key] = combined
        elif key == "volumes":
            by_target = {mount["target"]: mount for mount in merged[key]}
            by_target.update({mount["target"]: mount for mount in value})
            merged[key] = list(by_target.values())
        else:
            merged[key] = value
    return merged, set(), set()


def normalize_project_name(text):
    lowered = text.lower()
    kept = "".join(c for c in lowered if c.isascii() and (c.isalnum() or c in "_-"))
    return kept.lstrip("_-")


VALID_PROJECT = re.compile(r"^[a-z0-9][a-z0-9_-]*$")


class Project:
    def __init__(self, options, names_for_profiles=()):
        self.options = options
        self.process_env = dict(os.environ)
        working = os.path.abspath(options["--project-directory"] or os.getcwd())

        env_files = options["--env-file"]
        dotenv = self._dotenv(env_files, working)
        self.environment = dict(dotenv)
        self.environment.update(self.process_env)

        files = options["--file"]
        if not files and self.environment.get("COMPOSE_FILE"):
            separator = self.environment.get("COMPOSE_PATH_SEPARATOR") or os.pathsep
            files = [piece for piece in self.environment["COMPOSE_FILE"].split(separator) if piece]
        if files:
            files = [f if f == "-" else resolve_path(f, working) for f in files]
        else:
            files = self._default_files(working)
        for f in files:
            if f != "-" and not os.path.isfile(f):
                raise ComposeError("open %s: no such file or directory" % f)
        self.files = files
        # A document on standard input (`-f -`) belongs to the current folder.
        first = working if files[0] == "-" else os.path.dirname(files[0])
        self.working_dir = os.path.abspath(options["--project-directory"] or first)
        if self.working_dir != working and not env_files:
            dotenv = self._dotenv([], self.working_dir)
            self.environment = dict(dotenv)
            self.environment.update(self.process_env)

        interpolate = Interpolator(self.environment.get)
        documents = []
        for path in files:
            try:
                if path == "-":
                    loaded = yaml.load(sys.stdin.buffer.read().decode("utf-8"), Loader=ComposeLoader)
                else:
                    with open(path, "rb") as handle:
                        loaded = yaml.load(handle.read().decode("utf-8"), Loader=ComposeLoader)
            except (yaml.YAMLError, UnicodeDecodeError) as error:
                raise ComposeError("yaml: %s: %s" % (path, error))
            loaded = loaded or {}
            if not isinstance(loaded, dict):
                raise ComposeError("Top-level object must be a mapping (%s)" % path)
            for key in loaded:
                if key not in TOP_KEYS and not str(key).startswith("x-"):
                    raise UsageError("does not read the top-level key %s (%s)" % (key, path))
            documents.append((path, interpolate_tree(loaded, interpolate, " in " + path)))

        services, volumes, networks, declared_name = {}, {}, {}, None
        for path, document in documents:
            if document.get("name"):
                declared_name = scalar_text(document["name"])
            for name, raw in (document.get("services") or {}).items():
                normalized = normalize_service(name, raw, self.working_dir, self.environment)
                services[name] = merge_service(services[name], normalized) if name in services else normalized
            for key, spec in (document.get("volumes") or {}).items():
                volumes.setdefault(key, {}).update(spec or {})
            for key, spec in (document.get("networks") or {}).items():
                networks.setdefault(key, {}).update(spec or {})
        if not services:
            raise ComposeError("no service selected")

        explicit = options["--project-name"] or self.environment.get("COMPOSE_PROJECT_NAME")
        if explicit:
            if not VALID_PROJECT.match(explicit):
                raise ComposeError('invalid project name "%s": must consist only of lowercase alphanumeric characters, '
                                   'hyphens, and underscores as well as start with a letter or number' % explicit)
            self.name = explicit
        elif declared_name:
            self.name = normalize_project_name(declared_name)
        else:
            self.name = normalize_project_name(os.path.basename(self.working_dir))
        if not self.name:
            raise ComposeError("project name must not be empty")

        self.services = {}
        for name, (service, _, _) in services.items():
            service = dict(service)
            self._apply_env_files(name, service)
            service.setdefault("networks", {"default": None})
            self.services[name] = service

        self.volumes = {}
        for key, spec in volumes.items():
            spec = dict(spec)
            external = bool(spec.get("external"))
            spec["name"] = scalar_text(spec.get("name")) or (key if external else "%s_%s" % (self.name, key))
            if external:
                spec["external"] = True
            self.volumes[key] = spec
        self.networks = {"default": {"name": "%s_default" % self.name, "ipam": {}}}
        for key, spec in networks.items():
            spec = dict(spec)
            external = bool(spec.get("external"))
            spec["name"] = scalar_text(spec.get("name")) or (key if external else "%s_%s" % (self.name, key))
            if external:
                spec["external"] = True
            self.networks[key] = spec

        profiles = list(options["--profile"])
        if not profiles and self.environment.get("COMPOSE_PROFILES"):
            profiles = [p.strip() for p in self.environment["COMPOSE_PROFILES"].split(",") if p.strip()]
        # A service named on the command line brings its profiles along.
        for name in names_for_profiles:
            if name in self.services:
                profiles.extend(self.services[name].get("profiles", []))
        self.profiles = profiles
        for name, service in self.services.items():
            if self.active(name) and not service.get("image"):
                if "build" in service:
                    raise ComposeError("service %s has no image to run, and the %s builds nothing" % (name, STAND_IN))
                raise ComposeError("service %s has neither an image nor a build context specified: invalid compose project" % name)
            for mount in service.get("volumes", []):
                if mount["type"] == "volume" and mount.get("source") and mount["source"] not in self.volumes:
                    raise ComposeError('service "%s" refers to undefined volume %s: invalid compose project' % (name, mount["source"]))
            for network in service["networks"]:
                if network not in self.networks:
                    raise ComposeError('service "%s" refers to undefined network %s: invalid compose project' % (name, network))

    def _dotenv(self, env_files, working):
        lookup = self.process_env.get
        if env_files:
            values = {}
            for path in env_files:
                values.update(read_env_file(resolve_path(path, working), lookup))
            return values
        return read_env_file(os.path.join(working, ".env"), lookup, required=False)

    @staticmethod
    def _default_files(working):
        for candidate in ("compose.yaml", "compose.yml", "docker-compose.yml", "docker-compose.yaml"):
            path = os.path.join(working, candidate)
            if os.path.exists(path):
                files = [path]
                stem = candidate.rsplit(".", 1)[0]
                for extension in ("yaml", "yml"):
                    override = os.path.join(working, "%s.override.%s" % (stem, extension))
                    if os.path.exists(override):
                        files.append(override)
                        break
                return files
        raise ComposeError("no configuration file provided: not found")

    def _apply_env_files(self, name, service):
        files = service.get("env_file")
        if not files:
            return
        values = {}
        for entry in files:
            values.update(read_env_file(entry["path"], self.environment.get, required=entry["required"]))
        values.update(service.get("environment", {}))
        service["environment"] = values

    # -- selection --

    def active(self, name):
        wanted = self.services[name].get("profiles")
        return not wanted or "*" in self.profiles or any(p in self.profiles for p in wanted)

    def active_names(self):
        return sorted(name for name in self.services if self.active(name))

    def select(self, names, with_dependencies=True):
        """The services to act on, dependencies first, ties in name order."""
        for name in names:
            if name not in self.services:
                raise ComposeError("no such service: %s" % name)
        chosen = list(names) if names else self.active_names()
        if with_dependencies:
            pending = list(chosen)
            while pending:
                name = pending.pop()
                for dep, spec in self.services[name].get("depends_on", {}).items():
                    if dep in chosen:
                        continue
                    if dep not in self.services or not self.active(dep):
                        if not spec.get("required", True):
                            continue
                        raise ComposeError('service "%s" depends on undefined service "%s": invalid compose project' % (name, dep))
                    chosen.append(dep)
                    pending.append(dep)
        return self.ordered(chosen)

    def waves(self, names, reverse=False):
        """The services in groups that may act at once: every dependency among `names` of a group's
        service (every dependent, with `reverse`) is in an earlier group; each group in name order."""
        names = set(names)
        needs = {n: {d for d in self.services[n].get("depends_on", {}) if d in names} for n in names}
        done, out = set(), []
        while len(done) < len(names):
            rest = names - done
            if reverse:
                ready = sorted(n for n in rest if not any(n in needs[m] for m in rest))
            else:
                ready = sorted(n for n in rest if needs[n] <= done)
            if not ready:
                raise ComposeError("dependency cycle detected among %s" % ", ".join(sorted(rest)))
            out.append(ready)
            done.update(ready)
        return out

    def ordered(self, names):
        return [name for wave in self.waves(names) for name in wave]

    def container_name(self, service):
        return self.services[service].get("container_name") or "%s-%s-1" % (self.name, service)

    def config(self, names=()):
        """The resolved configuration, as `config --format json` prints it."""
        selected = self.select(names, with_dependencies=True) if names else self.active_names()
        services = {}
        for name in sorted(selected):
            service = {k: v for k, v in self.services[name].items() if k not in ("env_file", "build", "logging")}
            services[name] = service
        used_volumes = {m["source"] for n in selected for m in self.services[n].get("volumes", []) if m.get("source")}
        used_networks = {net for n in selected for net in self.services[n]["networks"]}
        out = {"name": self.name, "services": services}
        networks = {k: v for k, v in self.networks.items() if k in used_networks}
        if networks:
            out["networks"] = networks
        volumes = {k: v for k, v in self.volumes.items() if k in used_volumes}
        if volumes:
            out["volumes"] = volumes
        return out


# ---- containers -----------------------------------------------------------------------------------

PROJECT_LABEL = "com.docker.compose.project"
SERVICE_LABEL = "com.docker.compose.service"
HASH_LABEL = "com.docker.compose.config-hash"
ONEOFF_LABEL = "com.docker.compose.oneoff"
STATES = {"configured": "created", "initialized": "created", "stopped": "exited", "stopping": "running"}


def parse_time(text):
    if not text or text.startswith("0001-01-01"):
        return None
    match = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:?\d\d)?", text)
    if not match:
        return None
    base, fraction, zone = match.groups()
    zone = "+00:00" if zone in (None, "Z") else zone
    stamp = datetime.datetime.fromisoformat(base + "." + (fraction or "0")[:6].ljust(6, "0") + zone)
    return stamp


def human_duration(seconds):
    if seconds < 1:
        return "Less than a second"
    if seconds < 2:
        return "1 second"
    if seconds < 60:
        return "%d seconds" % int(seconds)
    minutes = int(seconds / 60)
    if minutes == 1:
        return "About a minute"
    if minutes < 60:
        return "%d minutes" % minutes
    hours = int(round(seconds / 3600))
    if hours == 1:
        return "About an hour"
    if hours < 48:
        return "%d hours" % hours
    if hours < 24 * 7 * 2:
        return "%d days" % (hours // 24)
    if hours < 24 * 30 * 2:
        return "%d weeks" % (hours // 24 // 7)
    if hours < 24 * 365 * 2:
        return "%d months" % (hours // 24 // 30)
    return "%d years" % (int(seconds / 3600) // 24 // 365)


class Container:
    def __init__(self, record):
        self.record = record
        self.id = record["Id"]
        self.name = record.get("Name", "").lstrip("/")
        config = record.get("Config") or {}
        self.labels = config.get("Labels") or {}
        self.service = self.labels.get(SERVICE_LABEL, "")
        self.project = self.labels.get(PROJECT_LABEL, "")
        state = record.get("State") or {}
        status = state.get("Status", "")
        self.state = STATES.get(status, status)
        self.running = bool(state.get("Running"))
        self.exit_code = int(state.get("ExitCode") or 0)
        self.started = parse_time(state.get("StartedAt"))
        self.finished = parse_time(state.get("FinishedAt"))
        self.created = parse_time(record.get("Created"))
        health = state.get("Health") or state.get("Healthcheck") or {}
        self.health = health.get("Status") or ""
        self.image = config.get("Image") or record.get("ImageName") or ""
        entrypoint = config.get("Entrypoint") or []
        if isinstance(entrypoint, str):
            entrypoint = [entrypoint]
        self.command = " ".join(piece for piece in entrypoint + (config.get("Cmd") or []) if piece)
        self.oneoff = self.labels.get(ONEOFF_LABEL, "False") == "True"
        self.networks = sorted(((record.get("NetworkSettings") or {}).get("Networks") or {}).keys())
        self.mounts = record.get("Mounts") or []

    def publishers(self):
        if not self.running:
            return []
        out = []
        for key, bindings in sorted(((self.record.get("NetworkSettings") or {}).get("Ports") or {}).items()):
            port, _, protocol = key.partition("/")
            if not bindings:
                out.append({"URL": "", "TargetPort": int(port), "PublishedPort": 0, "Protocol": protocol or "tcp"})
                continue
            for binding in bindings:
                out.append({"URL": binding.get("HostIp") or "0.0.0.0", "TargetPort": int(port),
                            "PublishedPort": int(binding.get("HostPort") or 0), "Protocol": protocol or "tcp"})
        return out

    def status_text(self, now):
        if self.state == "running" or self.state == "paused":
            since = human_duration((now - self.started).total_seconds()) if self.started else "Less than a second"
            text = "Up " + since
            if self.health in ("healthy", "unhealthy"):
                text += " (%s)" % self.health
            elif self.health == "starting":
                text += " (health: starting)"
            if self.state == "paused":
                text += " (Paused)"
            return text
        if self.state == "exited":
            ago = human_duration((now - self.finished).total_seconds()) if self.finished else "Less than a second"
            return "Exited (%d) %s ago" % (self.exit_code, ago)
        if self.state == "created":
            return "Created"
        if self.state == "restarting":
            return "Restarting (%d)" % self.exit_code
        return self.state.capitalize()


def join_host_port(host, port):
    return "[%s]:%s" % (host, port) if ":" in host else "%s:%s" % (host, port)


def displayable_ports(publishers):
    """The Ports column as Docker's client writes it: consecutive ports of one address folded
    into a range, ports published under another number listed after the groups."""
    ports = sorted(publishers, key=lambda p: (p["TargetPort"], p["URL"], p["PublishedPort"], p["Protocol"]))
    groups, order, result, mappings = {}, [], [], []

    def form(key, first, last):
        ip, _, kind = key.rpartition("/")
        group = str(first) if first == last else "%d-%d" % (first, last)
        if ip:
            group = "%s->%s" % (join_host_port(ip, group), group)
        return "%s/%s" % (group, kind)

    for port in ports:
        current = port["TargetPort"]
        key = port["Protocol"]
        if port["URL"]:
            if port["PublishedPort"] != current:
                mappings.append("%s->%d/%s" % (join_host_port(port["URL"], port["PublishedPort"]), current, port["Protocol"]))
                continue
            key = port["URL"] + "/" + port["Protocol"]
        group = groups.get(key)
        if group is None:
            groups[key] = [current, current]
            order.append(key)
            continue
        if current == group[1] + 1:
            group[1] = current
            continue
        result.append(form(key, group[0], group[1]))
        groups[key] = [current, current]
    for key in order:
        result.append(form(key, groups[key][0], groups[key][1]))
    return ", ".join(result + mappings)


def project_containers(engine, project, services=None):
    ids = engine.container_ids(["%s=%s" % (PROJECT_LABEL, project)])
    found = [Container(record) for record in engine.inspect("container", ids)]
    found = [c for c in found if c.project == project and not c.oneoff]
    if services is not None:
        found = [c for c in found if c.service in services]
    return sorted(found, key=lambda c: c.name)


# ---- templates (the subset of Go templates that ps needs) -----------------------------------------

ACTION = re.compile(r"{{-?\s*(.*?)\s*-?}}")


def ellipsis(text, width):
    return text if len(text) <= width else text[:width - 1] + "\u2026"


class Row:
    def __init__(self, container, now, truncate):
        self.c = container
        self.now = now
        self.truncate = truncate

    def fields(self):
        c = self.c
        publishers = c.publishers()
        created = c.created or self.now
        return {
            "ID": c.id[:12] if self.truncate else c.id,
            "Name": c.name,
            "Names": c.name,
            "Image": c.image,
            "Command": json.dumps(ellipsis(c.command, 20) if self.truncate else c.command, ensure_ascii=False),
            "CreatedAt": created.strftime("%Y-%m-%d %H:%M:%S %z UTC"),
            "RunningFor": human_duration((self.now - created).total_seconds()) + " ago",
            "Ports": displayable_ports(publishers),
            "Publishers": publishers,
            "State": c.state,
            "Status": c.status_text(self.now),
            "Service": c.service,
            "Project": c.project,
            "Health": c.health,
            "ExitCode": c.exit_code,
            "Labels": ",".join("%s=%s" % (k, v) for k, v in sorted(c.labels.items())),
            "LocalVolumes": str(sum(1 for m in c.mounts if m.get("Type") == "volume")),
            "Mounts": ",".join(m.get("Name") or m.get("Source", "") for m in c.mounts),
            "Networks": ",".join(c.networks),
            "Size": "0B",
        }


def check_template(template):
    """Refuses an action the renderer does not know before anything is listed, as Go parses a
    template before it runs it."""
    for match in ACTION.finditer(template):
        body = match.group(1)
        if not (body == "json ." or re.fullmatch(r"(json )?\.(\w+)", body) or re.fullmatch(r'\.Label "([^"]*)"', body)):
            raise UsageError("does not read the template action {{%s}}" % body)


def render_template(template, fields, labels):
    def action(match):
        body = match.group(1)
        if body == "json .":
            return json.dumps(fields, ensure_ascii=False)
        json_field = re.fullmatch(r"json \.(\w+)", body)
        if json_field:
            return json.dumps(lookup(json_field.group(1)), ensure_ascii=False)
        plain = re.fullmatch(r"\.(\w+)", body)
        if plain:
            value = lookup(plain.group(1))
            return str(value) if not isinstance(value, list) else json.dumps(value)
        label = re.fullmatch(r'\.Label "([^"]*)"', body)
        if label:
            return labels.get(label.group(1), "")
        raise UsageError("does not read the template action {{%s}}" % body)

    def lookup(name):
        if name not in fields:
            raise ComposeError('template: :1:2: executing "" at <.%s>: can\'t evaluate field %s in type formatter.ContainerContext'
                               % (name, name))
        return fields[name]

    return ACTION.sub(action, template)


def write_table(rows):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [cell.ljust(max(widths[i], 10 - 3) + 3) if i < len(row) - 1 else cell for i, cell in enumerate(row)]
        sys.stdout.write("".join(cells).rstrip() + "\n")


# ---- commands -------------------------------------------------------------------------------------


def in_parallel(items, work):
    """work(item) for every item at once, as Compose acts on independent services; the first
    failure in item order is raised once all have ended."""
    if len(items) <= 1:
        for item in items:
            work(item)
        return
    errors = [None] * len(items)

    def run(index, item):
        try:
            work(item)
        except (ComposeError, UsageError) as error:
            errors[index] = error

    threads = [threading.Thread(target=run, args=(i, item)) for i, item in enumerate(items)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for error in errors:
        if error is not None:
            raise error


def cmd_version(engine, options, args):
    flags, positional = Flags("version", {
        "--short": ((), False, False), "--format": (("-f",), True, False)}).parse(args)
    if positional:
        raise UsageError('"compose version" accepts no arguments')
    if flags["--short"]:
        print(VERSION)
    elif flags["--format"] == "json":
        print(json.dumps({"version": "v" + VERSION}))
    elif flags["--format"] in (None, "pretty"):
        print("Docker Compose version v" + VERSION)
    else:
        raise UsageError("unknown format %s" % flags["--format"])
    return 0


def cmd_config(engine, options, args):
    flags, positional = Flags("config", {
        "--format": ((), True, False), "--environment": ((), False, False), "--images": ((), False, False),
        "--services": ((), False, False), "--volumes": ((), False, False), "--profiles": ((), False, False),
        "--quiet": (("-q",), False, False), "--output": (("-o",), True, False)}).parse(args)
    project = Project(options, positional)
    if flags["--environment"]:
        for key in sorted(project.environment):
            print("%s=%s" % (key, project.environment[key]))
        return 0
    if flags["--images"]:
        for name in sorted(project.select(positional)) if positional else project.active_names():
            print(project.services[name]["image"])
        return 0
    if flags["--services"]:
        for name in project.select(positional) if positional else project.ordered(project.active_names()):
            print(name)
        return 0
    if flags["--volumes"]:
        for key in project.config(positional).get("volumes", {}):
            print(key)
        return 0
    if flags["--profiles"]:
        for profile in sorted({p for s in project.services.values() for p in s.get("profiles", [])}):
            print(profile)
        return 0
    config = project.config(positional)
    if flags["--quiet"]:
        return 0
    fmt = flags["--format"] or "yaml"
    if fmt == "json":
        text = json.dumps(config, indent=2, ensure_ascii=False) + "\n"
    elif fmt == "yaml":
        text = yaml.safe_dump(config, sort_keys=False, default_flow_style=False, allow_unicode=True)
    else:
        raise UsageError("unsupported format %r" % fmt)
    if flags["--output"]:
        with open(flags["--output"], "w", encoding="utf-8") as handle:
            handle.write(text)
    else:
        sys.stdout.write(text)
    return 0


class NetworkLock:
    """Held from creating a network until a container has joined it, machine-wide (see the top)."""

    def __init__(self):
        self.handle = None

    def acquire(self):
        if self.handle is None:
            self.handle = open(os.path.join(tempfile.gettempdir(), "zephlin-compose-networks.lock"), "a")
            fcntl.flock(self.handle, fcntl.LOCK_EX)

    def release(self):
        if self.handle is not None:
            fcntl.flock(self.handle, fcntl.LOCK_UN)
            self.handle.close()
            self.handle = None


def ensure_networks(engine, project, services, lock):
    fresh = set()
    for key in sorted({n for s in services for n in project.services[s]["networks"]}):
        spec = project.networks[key]
        name = spec["name"]
        found = engine.inspect("network", [name])
        if spec.get("external"):
            if not found:
                raise ComposeError("network %s declared as external, but could not be found" % name)
            continue
        if found:
            labels = found[0].get("labels") or found[0].get("Labels") or {}
            if labels.get(PROJECT_LABEL) != project.name:
                warn('WARN[0000] a network with name %s exists but was not created for project "%s".\n'
                     'Set `external: true` to use an existing network' % (name, project.name))
            continue
        lock.acquire()
        labels = {PROJECT_LABEL: project.name, "com.docker.compose.network": key, "com.docker.compose.version": VERSION}
        for label, value in sorted(mapping_of(spec.get("labels"), "networks.%s.labels" % key).items()):
            labels[label] = value or ""
        body = {"name": name, "labels": labels, "internal": bool(spec.get("internal"))}
        if spec.get("driver"):
            body["driver"] = spec["driver"]
        progress("Network", name, "Creating")
        create_network(engine, body)
        progress("Network", name, "Created")
        fresh.add(key)
    return fresh


def create_network(engine, body, attempts=5):
    # To pick a free subnet Podman lists the host's interfaces, then their addresses; an interface that
    # another container brings up in between fails the listing with "no such network interface". The
    # engines compose stands for here pick the subnet atomically, so the listing is simply asked again.
    for attempt in range(attempts):
        status, data = engine.request("POST", "/networks/create", body=body)
        if status < 400:
            return
        if b"no such network interface" not in data or attempt == attempts - 1:
            raise ComposeError(daemon_error(status, data))
        time.sleep(0.2)


def ensure_volumes(engine, project, services):
    used = sorted({m["source"] for s in services for m in project.services[s].get("volumes", [])
                   if m["type"] == "volume" and m.get("source")})
    for key in used:
        spec = project.volumes[key]
        name = spec["name"]
        found = engine.inspect("volume", [name])
        if spec.get("external"):
            if not found:
                raise ComposeError("external volume \"%s\" not found" % name)
            continue
        if found:
            labels = found[0].get("Labels") or {}
            if labels.get(PROJECT_LABEL) != project.name:
                warn('WARN[0000] volume "%s" already exists but was not created by Docker Compose. '
                     'Use `external: true` to use an existing volume' % name)
            continue
        labels = {PROJECT_LABEL: project.name, "com.docker.compose.volume": key, "com.docker.compose.version": VERSION}
        for label, value in sorted(mapping_of(spec.get("labels"), "volumes.%s.labels" % key).items()):
            labels[label] = value or ""
        body = {"Name": name, "Label": labels,
                "Options": {opt: scalar_text(value) for opt, value in (spec.get("driver_opts") or {}).items()}}
        if spec.get("driver"):
            body["Driver"] = spec["driver"]
        progress("Volume", '"%s"' % name, "Creating")
        engine.call("POST", "/volumes/create", body=body)
        progress("Volume", '"%s"' % name, "Created")


def config_hash(service):
    canonical = json.dumps({k: v for k, v in service.items() if k != "depends_on"}, sort_keys=True)
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


def parse_bytes(text, what):
    """Bytes of a size such as "64m" or "1g" (a bare number is bytes)."""
    match = re.fullmatch(r"(\d+(?:\.\d+)?)\s*([bkmgt]?)b?", scalar_text(text).strip().lower())
    if not match:
        raise ComposeError("invalid size %r for %s" % (text, what))
    return int(float(match.group(1)) * 1024 ** "bkmgt".index(match.group(2) or "b"))


def signal_number(text, service):
    name = scalar_text(text).upper()
    if name.isdigit():
        return int(name)
    try:
        return int(signal.Signals(name if name.startswith("SIG") else "SIG" + name))
    except (KeyError, ValueError):
        raise ComposeError("invalid signal %r (service %s)" % (text, service))


def tmpfs_mount(entry):
    target, _, options = entry.partition(":")
    return {"destination": target, "type": "tmpfs", "source": "tmpfs",
            "options": [o for o in options.split(",") if o] or ["rw", "rprivate", "nosuid", "nodev"]}


def create_spec(project, name):
    """The body of the create request for the service's container (what `podman create` sends)."""
    service = project.services[name]
    labels = dict(service.get("labels", {}))
    labels.update({
        PROJECT_LABEL: project.name,
        SERVICE_LABEL: name,
        "com.docker.compose.container-number": "1",
        ONEOFF_LABEL: "False",
        "com.docker.compose.project.working_dir": project.working_dir,
        "com.docker.compose.project.config_files": ",".join(project.files),
        HASH_LABEL: config_hash(service),
        "com.docker.compose.version": VERSION,
        "com.docker.compose.depends_on": ",".join(
            "%s:%s:%s" % (dep, spec["condition"], "true" if spec.get("restart") else "false")
            for dep, spec in sorted(service.get("depends_on", {}).items())),
    })
    spec = {"name": project.container_name(name), "image": service["image"], "labels": labels,
            "netns": {"nsmode": "bridge"}, "networks": {}, "portmappings": [], "mounts": [], "volumes": [],
            "sdnotifyMode": "container",
            "annotations": {"io.kubernetes.cri-o.TTY": "true" if service.get("tty") else "false"}}
    for network, settings in service["networks"].items():
        aliases = [name] + list((settings or {}).get("aliases", []))
        spec["networks"][project.networks[network]["name"]] = {"aliases": aliases}
    spec["env"] = {key: value for key, value in service.get("environment", {}).items() if value is not None}
    for port in service.get("ports", []):
        mapping = {"container_port": port["target"], "protocol": port["protocol"],
                   "host_port": int(port.get("published") or 0)}
        if port.get("host_ip"):
            mapping["host_ip"] = port["host_ip"]
        spec["portmappings"].append(mapping)
    for mount in service.get("volumes", []):
        options = ["ro"] if mount.get("read_only") else []
        if mount["type"] == "volume":
            source = project.volumes[mount["source"]]["name"] if mount.get("source") else ""
            spec["volumes"].append({"Name": source, "Dest": mount["target"], "Options": options})
        elif mount["type"] == "bind":
            if not os.path.exists(mount["source"]) and (mount.get("bind") or {}).get("create_host_path", True):
                os.makedirs(mount["source"], exist_ok=True)
            selinux = (mount.get("bind") or {}).get("selinux")
            spec["mounts"].append({"destination": mount["target"], "type": "bind", "source": mount["source"],
                                   "options": options + ([selinux] if selinux else [])})
        else:
            spec["mounts"].append(tmpfs_mount(mount["target"]))
    for entry in service.get("tmpfs", []):
        spec["mounts"].append(tmpfs_mount(entry))
    restart = service.get("restart")
    if restart:
        policy, _, tries = restart.partition(":")
        spec["restart_policy"] = policy
        if tries:
            spec["restart_tries"] = int(tries)
    for key, field in (("user", "user"), ("working_dir", "work_dir"), ("hostname", "hostname")):
        if service.get(key):
            spec[field] = service[key]
    if service.get("stop_signal"):
        spec["stop_signal"] = signal_number(service["stop_signal"], name)
    if service.get("shm_size"):
        spec["shm_size"] = parse_bytes(service["shm_size"], "shm_size")
    if service.get("stop_grace_period"):
        spec["stop_timeout"] = int(parse_duration(service["stop_grace_period"], "stop_grace_period"))
    for key, field in (("tty", "terminal"), ("stdin_open", "stdin"), ("privileged", "privileged"),
                       ("read_only", "read_only_filesystem"), ("init", "init")):
        if service.get(key):
            spec[field] = True
    for key, field in (("cap_add", "cap_add"), ("cap_drop", "cap_drop"), ("dns", "dns_server")):
        if service.get(key):
            spec[field] = list(service[key])
    for option in service.get("security_opt", []):
        key, _, value = option.replace(":", "=", 1).partition("=")
        if key == "no-new-privileges":
            spec["no_new_privileges"] = value != "false"
        elif key == "label":
            spec.setdefault("selinux_opts", []).append(value)
        elif key == "seccomp":
            spec["seccomp_profile_path"] = value
        elif key == "apparmor":
            spec["apparmor_profile"] = value
        else:
            raise UsageError("does not read security_opt %s (service %s)" % (option, name))
    for entry in service.get("expose", []):
        port, _, protocol = entry.partition("/")
        first, _, last = port.partition("-")
        for number in range(int(first), int(last or first) + 1):
            spec.setdefault("expose", {})[str(number)] = protocol or "tcp"
    if service.get("extra_hosts"):
        spec["hostadd"] = ["%s:%s" % tuple(entry.split("=", 1)) for entry in service["extra_hosts"]]
    check = service.get("healthcheck")
    if check:
        test = check.get("test") or []
        if check.get("disable") or test[:1] == ["NONE"]:
            spec["healthconfig"] = {"Test": ["NONE"]}
        elif test:
            if test[0] not in ("CMD", "CMD-SHELL"):
                raise ComposeError("healthcheck.test of service %s must begin with CMD, CMD-SHELL or NONE" % name)
            # As Podman reads a check: one word or a shell line runs in a shell, several words as they are.
            if test[0] == "CMD-SHELL" or len(test) == 2:
                test = ["CMD-SHELL", " ".join(test[1:])]
            # Podman's own defaults for what the file leaves out.
            health = {"Test": test, "Interval": 30 * 10 ** 9, "Timeout": 30 * 10 ** 9, "StartPeriod": 0, "Retries": 3}
            for key, field in (("interval", "Interval"), ("timeout", "Timeout"), ("start_period", "StartPeriod")):
                if key in check:
                    health[field] = int(parse_duration(scalar_text(check[key]), "healthcheck.%s" % key) * 10 ** 9)
            if "retries" in check:
                health["Retries"] = int(check["retries"])
            spec["healthconfig"] = health
    if service.get("entrypoint") is not None:
        spec["entrypoint"] = list(service["entrypoint"])
    if service.get("command"):
        spec["command"] = list(service["command"])
    return spec


def healthy_now(engine, container):
    """Runs the container's healthcheck once: True healthy, False not yet, None when it has none."""
    status = engine.healthcheck(container)
    if status is None:
        return None
    return status == "healthy"


def wait_for(engine, project, name, condition, deadline, what):
    """Waits until the service's container meets the condition: `service_started` (it was started,
    whatever it did since), `service_completed_successfully` (it exited 0), `service_healthy`, or
    `running_or_healthy` (what `--wait` asks: running, and healthy when it has a healthcheck)."""
    if condition == "service_started":
        return
    container_name = project.container_name(name)
    while True:
        # Compose looks first half a second after the start, and then every half second: a
        # container that fails at once has exited by its first look.
        time.sleep(0.5)
        found = engine.inspect("container", [container_name])
        if not found:
            raise ComposeError("%s: container %s is gone" % (what, container_name))
        container = Container(found[0])
        if condition == "service_completed_successfully":
            if container.state in ("exited", "dead"):
                if container.exit_code != 0:
                    raise ComposeError('service "%s" didn\'t complete successfully: exit %d' % (name, container.exit_code))
                progress("Container", container_name, "Exited")
                return
        elif container.state in ("exited", "dead"):
            raise ComposeError("%s: container %s exited (%d)" % (what, container_name, container.exit_code))
        elif container.running:
            healthy = healthy_now(engine, container_name)
            if healthy is None:
                if condition == "service_healthy":
                    raise ComposeError("%s: container %s has no healthcheck configured" % (what, container_name))
                return
            if healthy:
                progress("Container", container_name, "Healthy")
                return
            again = engine.inspect("container", [container_name])
            if again and Container(again[0]).health == "unhealthy":
                raise ComposeError("%s: container %s is unhealthy" % (what, container_name))
        if deadline is not None and time.monotonic() >= deadline:
            raise ComposeError("%s: container %s is not ready in time" % (what, container_name))


UP_FLAGS = Flags("up", {
    "--detach": (("-d",), False, False), "--no-build": ((), False, False), "--pull": ((), True, False),
    "--no-deps": ((), False, False), "--wait": ((), False, False), "--wait-timeout": ((), True, False),
    "--force-recreate": ((), False, False), "--remove-orphans": ((), False, False),
    "--no-recreate": ((), False, False), "--quiet-pull": ((), False, False),
})


def cmd_up(engine, options, args):
    flags, positional = UP_FLAGS.parse(args)
    if not flags["--detach"]:
        raise UsageError("runs `up` detached only (-d)")
    if flags["--pull"] not in (None, "never"):
        raise UsageError("pulls nothing (--pull %s)" % flags["--pull"])
    project = Project(options, positional)
    services = project.select(positional, with_dependencies=not flags["--no-deps"])
    wait_limit = None
    if flags["--wait-timeout"] is not None:
        if not flags["--wait-timeout"].isdigit():
            raise UsageError("invalid argument %r for --wait-timeout" % flags["--wait-timeout"])
        wait_limit = int(flags["--wait-timeout"])

    existing = {c.service: c for c in project_containers(engine, project.name)}
    orphans = sorted(c.name for c in existing.values() if c.service not in project.services)
    if orphans and not flags["--remove-orphans"]:
        warn("WARN[0000] Found orphan containers ([%s]) for this project. If you removed or renamed this service in your "
             "compose file, you can run this command with the --remove-orphans flag to clean it up." % " ".join(orphans))
    for name in orphans if flags["--remove-orphans"] else []:
        engine.container("remove", name, {"force": "true"})
        progress("Container", name, "Removed")

    lock = NetworkLock()
    joined = set()

    def converge(name):
        service = project.services[name]
        for dep, spec in service.get("depends_on", {}).items():
            if dep in services:
                wait_for(engine, project, dep, spec["condition"], None, "dependency failed to start")
        container_name = project.container_name(name)
        current = existing.get(name)
        if current and not flags["--no-recreate"] and (
                flags["--force-recreate"] or current.labels.get(HASH_LABEL) != config_hash(service)):
            progress("Container", container_name, "Recreate")
            engine.container("remove", current.id, {"force": "true", "timeout": stop_timeout(project, name, None)})
            current = None
        if current is None:
            progress("Container", container_name, "Creating")
            created = engine.call("POST", "/containers/create", body=create_spec(project, name))
            progress("Container", container_name, "Created")
            container_id = created["Id"]
        elif current.running:
            progress("Container", container_name, "Running")
            return
        else:
            container_id = current.id
        progress("Container", container_name, "Starting")
        engine.container("start", container_id)
        progress("Container", container_name, "Started")
        joined.update(service["networks"])

    # With pulls off, every image must be here before anything changes.
    for image in sorted({project.services[name]["image"] for name in services}):
        if not engine.image_exists(image):
            raise ComposeError("Error response from daemon: No such image: %s" % image)
    try:
        fresh = ensure_networks(engine, project, services, lock)
        ensure_volumes(engine, project, services)
        for wave in project.waves(services):
            in_parallel(wave, converge)
            if fresh <= joined:
                lock.release()
    finally:
        lock.release()

    if flags["--wait"]:
        deadline = time.monotonic() + wait_limit if wait_limit is not None else None
        for name in project.select(positional, with_dependencies=False):
            wait_for(engine, project, name, "running_or_healthy", deadline, "application not healthy")
    return 0


def stop_timeout(project, name, given):
    if given is not None:
        return given
    grace = project.services.get(name, {}).get("stop_grace_period") if name in project.services else None
    return int(parse_duration(grace, "stop_grace_period")) if grace else 10


def timeout_flag(flags):
    value = flags.get("--timeout")
    if value is None:
        return None
    if not re.fullmatch(r"-?\d+", value):
        raise UsageError("invalid argument %r for -t, --timeout" % value)
    return max(int(value), 0)


def named_containers(engine, project, positional, include_inactive=False):
    for name in positional:
        if name not in project.services:
            raise ComposeError("no such service: %s" % name)
    names = set(positional) if positional else set(project.services if include_inactive else project.active_names())
    return [c for c in project_containers(engine, project.name) if c.service in names]


def by_waves(project, containers, reverse):
    """The containers grouped as their services' waves (see Project.waves)."""
    by_service = {}
    for container in containers:
        by_service.setdefault(container.service, []).append(container)
    known = [name for name in by_service if name in project.services]
    groups = [[c for name in wave for c in by_service[name]] for wave in project.waves(known, reverse)]
    strays = [c for name, found in sorted(by_service.items()) if name not in project.services for c in found]
    return ([strays] if strays else []) + groups if reverse else groups + ([strays] if strays else [])


def stop_container(engine, project, container, timeout):
    if not container.running:
        return
    progress("Container", container.name, "Stopping")
    engine.container("stop", container.id, {"timeout": stop_timeout(project, container.service, timeout)})
    progress("Container", container.name, "Stopped")


def cmd_stop(engine, options, args):
    flags, positional = Flags("stop", {"--timeout": (("-t",), True, False)}).parse(args)
    project = Project(options, positional)
    timeout = timeout_flag(flags)
    for wave in by_waves(project, named_containers(engine, project, positional), reverse=True):
        in_parallel(wave, lambda c: stop_container(engine, project, c, timeout))
    return 0


def cmd_start(engine, options, args):
    _, positional = Flags("start", {}).parse(args)
    project = Project(options, positional)
    containers = {c.service: c for c in named_containers(engine, project, positional)}
    for name in project.ordered(list(containers)):
        if containers[name].running:
            continue
        progress("Container", containers[name].name, "Starting")
        engine.container("start", containers[name].id)
        progress("Container", containers[name].name, "Started")
    return 0


def cmd_restart(engine, options, args):
    flags, positional = Flags("restart", {"--timeout": (("-t",), True, False),
                                          "--no-deps": ((), False, False)}).parse(args)
    project = Project(options, positional)
    timeout = timeout_flag(flags)

    def restart(container):
        progress("Container", container.name, "Restarting")
        engine.container("restart", container.id, {"t": stop_timeout(project, container.service, timeout)})
        progress("Container", container.name, "Started")

    for wave in by_waves(project, named_containers(engine, project, positional), reverse=False):
        in_parallel(wave, restart)
    return 0


def cmd_down(engine, options, args):
    flags, positional = Flags("down", {
        "--volumes": (("-v",), False, False), "--remove-orphans": ((), False, False),
        "--timeout": (("-t",), True, False)}).parse(args)
    if positional:
        raise UsageError("takes the whole project down only (no services)")
    project = Project(options)
    active = set(project.active_names())
    everything = project_containers(engine, project.name)
    doomed = [c for c in everything if c.service in active or (flags["--remove-orphans"] and c.service not in project.services)]
    orphans = sorted(c.name for c in everything if c.service not in project.services)
    if orphans and not flags["--remove-orphans"]:
        warn("WARN[0000] Found orphan containers ([%s]) for this project. If you removed or renamed this service in your "
             "compose file, you can run this command with the --remove-orphans flag to clean it up." % " ".join(orphans))
    timeout = timeout_flag(flags)

    def remove(container):
        stop_container(engine, project, container, timeout)
        progress("Container", container.name, "Removing")
        engine.container("remove", container.id, {"force": "true"})
        progress("Container", container.name, "Removed")

    for wave in by_waves(project, doomed, reverse=True):
        in_parallel(wave, remove)
    used_networks = {n for s in active for n in project.services[s]["networks"]}
    for key in sorted(used_networks):
        spec = project.networks[key]
        if spec.get("external") or not engine.inspect("network", [spec["name"]]):
            continue
        progress("Network", spec["name"], "Removing")
        status, _ = engine.request("DELETE", "/networks/" + urllib.parse.quote(spec["name"], safe=""))
        if status < 400:
            progress("Network", spec["name"], "Removed")
        else:
            warn(" ! Network %s  Resource is still in use" % spec["name"])
    if flags["--volumes"]:
        used = {m["source"] for s in active for m in project.services[s].get("volumes", []) if m.get("source")}
        for key in sorted(used):
            spec = project.volumes[key]
            if spec.get("external") or not engine.inspect("volume", [spec["name"]]):
                continue
            status, _ = engine.request("DELETE", "/volumes/" + urllib.parse.quote(spec["name"], safe=""))
            if status < 400:
                progress("Volume", spec["name"], "Removed")
            else:
                warn(" ! Volume %s  Resource is still in use" % spec["name"])
    return 0


PS_FLAGS = Flags("ps", {
    "--all": (("-a",), False, False), "--quiet": (("-q",), False, False), "--format": ((), True, False),
    "--services": ((), False, False), "--no-trunc": ((), False, False), "--status": ((), True, True),
})

DEFAULT_PS = "table {{.Name}}\t{{.Image}}\t{{.Command}}\t{{.Service}}\t{{.RunningFor}}\t{{.Status}}\t{{.Ports}}"
PS_HEADERS = {"Name": "NAME", "Names": "NAMES", "Image": "IMAGE", "Command": "COMMAND", "Service": "SERVICE",
              "RunningFor": "CREATED", "CreatedAt": "CREATED", "Status": "STATUS", "Ports": "PORTS", "ID": "CONTAINER ID",
              "State": "STATE", "Health": "HEALTH", "Project": "PROJECT", "ExitCode": "EXIT CODE"}


def cmd_ps(engine, options, args):
    flags, positional = PS_FLAGS.parse(args)
    project = Project(options, positional)
    for name in positional:
        if name not in project.services:
            raise ComposeError("no such service: %s" % name)
    containers = project_containers(engine, project.name, set(positional) if positional else None)
    if flags["--status"]:
        containers = [c for c in containers if c.state in flags["--status"]]
    elif not flags["--all"]:
        containers = [c for c in containers if c.running]
    if flags["--quiet"]:
        for container in containers:
            print(container.id)
        return 0
    if flags["--services"]:
        for service in sorted({c.service for c in containers}):
            print(service)
        return 0
    now = datetime.datetime.now(datetime.timezone.utc)
    truncate = not flags["--no-trunc"]
    fmt = flags["--format"] if flags["--format"] is not None else DEFAULT_PS
    fmt = fmt.strip(" ").replace("\\t", "\t").replace("\\n", "\n")
    check_template(fmt)
    if fmt == "json":
        for container in containers:
            fields = Row(container, now, False).fields()
            print(json.dumps({k: fields[k] for k in sorted(fields)}, ensure_ascii=False))
        return 0
    if fmt.startswith("table"):
        template = fmt[len("table"):].strip(" ")
        header = ACTION.sub(lambda m: PS_HEADERS.get(m.group(1).lstrip("."), m.group(1).lstrip(".").upper()), template)
        rows = [header.split("\t")]
        for container in containers:
            rows.append(render_template(template, Row(container, now, truncate).fields(), container.labels).split("\t"))
        write_table(rows)
        return 0
    out = []
    for container in containers:
        out.append(render_template(fmt, Row(container, now, truncate).fields(), container.labels) + "\n")
    sys.stdout.write("".join(out))
    return 0


def cmd_logs(engine, options, args):
    flags, positional = Flags("logs", {
        "--tail": (("-n",), True, False), "--no-log-prefix": ((), False, False),
        "--timestamps": (("-t",), False, False), "--no-color": ((), False, False)}).parse(args)
    tail = flags["--tail"]
    if tail is not None and tail != "all" and not tail.isdigit():
        raise UsageError("invalid argument %r for -n, --tail" % tail)
    project = Project(options, positional)
    containers = named_containers(engine, project, positional, include_inactive=True)
    # Compose shows a container without its project prefix, names padded to the longest one.
    names = {}
    for container in containers:
        prefix = "%s-%s-" % (project.name, container.service)
        names[container.id] = container.name[len(project.name) + 1:] if container.name.startswith(prefix) else container.name
    width = max((len(n) for n in names.values()), default=0) + 1
    for container in containers:
        out, err = engine.logs(container.id, tail if tail not in (None, "all") else None, flags["--timestamps"])
        for stream, target in ((out, sys.stdout), (err, sys.stderr)):
            text = stream.decode("utf-8", "replace")
            for line in text.splitlines():
                if flags["--no-log-prefix"]:
                    target.write(line + "\n")
                else:
                    target.write("%s | %s\n" % (names[container.id].ljust(width), line))
    sys.stdout.flush()
    sys.stderr.flush()
    return 0


def cmd_exec(engine, options, args):
    flags, positional = Flags("exec", {
        "--no-TTY": (("-T",), False, False), "--detach": (("-d",), False, False),
        "--env": (("-e",), True, True), "--workdir": (("-w",), True, False), "--user": (("-u",), True, False),
        "--index": ((), True, False), "--privileged": ((), False, False), "--interactive": (("-i",), False, False),
    }, interspersed=False).parse(args)
    if len(positional) < 2:
        raise UsageError('"compose exec" requires at least 2 arguments')
    service, command = positional[0], positional[1:]
    if flags["--index"] not in (None, "1"):
        raise ComposeError('service "%s" is not running container #%s' % (service, flags["--index"]))
    project = Project(options, [service])
    if service not in project.services:
        raise ComposeError("no such service: %s" % service)
    running = [c for c in project_containers(engine, project.name, {service}) if c.running]
    if not running:
        raise ComposeError('service "%s" is not running' % service)
    tty = not flags["--detach"] and not flags["--no-TTY"] and sys.stdin.isatty()
    env = {}
    for entry in flags["--env"]:
        key, eq, value = entry.partition("=")
        if eq:
            env[key] = value
        elif key in os.environ:
            env[key] = os.environ[key]
    body = {"Cmd": command, "Env": ["%s=%s" % item for item in env.items()], "Tty": tty,
            "AttachStdin": not flags["--detach"], "AttachStdout": not flags["--detach"],
            "AttachStderr": not flags["--detach"], "Privileged": bool(flags["--privileged"])}
    if flags["--workdir"]:
        body["WorkingDir"] = flags["--workdir"]
    if flags["--user"]:
        body["User"] = flags["--user"]
    session = engine.call("POST", "/containers/%s/exec" % running[0].id, body=body)["Id"]
    return run_exec(engine, session, flags["--detach"], tty)


def exec_failure(message):
    # What the engine's client says of a command that could not be run, and its exit code.
    warn("Error: " + message.splitlines()[0] if message else "Error: the engine failed without a message")
    if "not found" in message or "no such file" in message.lower():
        return 127
    if "permission denied" in message.lower():
        return 126
    return 125


def run_exec(engine, session, detach, tty):
    """Starts an exec session attached to this process's streams; its exit code."""
    path = "%s/exec/%s/start" % (engine.PREFIX, session)
    if detach:
        status, data = engine.request("POST", "/exec/%s/start" % session, body={"Detach": True})
        return 0 if status < 400 else exec_failure(daemon_error(status, data)[len("Error response from daemon: "):])
    payload = json.dumps({"Detach": False, "Tty": tty}).encode("utf-8")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(engine.socket_path)
    except OSError as error:
        raise ComposeError("Error response from daemon: unable to connect to Podman socket: %s" % error)
    sock.sendall(("POST %s HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\nConnection: Upgrade\r\n"
                  "Upgrade: tcp\r\nContent-Length: %d\r\n\r\n" % (path, len(payload))).encode("ascii") + payload)
    reader = sock.makefile("rb", buffering=0)
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = reader.read(1)
        if not byte:
            break
        head += byte
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 500
    if status >= 400:
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        data = reader.read(int(length.group(1))) if length else b""
        sock.close()
        return exec_failure(daemon_error(status, data)[len("Error response from daemon: "):])

    def feed():
        # Standard input to the session, then its end, so a command reading it sees end of file.
        try:
            while True:
                chunk = os.read(0, 65536)
                if not chunk:
                    break
                sock.sendall(chunk)
        except OSError:
            pass
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=feed, daemon=True).start()
    out, err = sys.stdout.buffer, sys.stderr.buffer
    if tty:
        while True:
            chunk = reader.read(65536)
            if not chunk:
                break
            out.write(chunk)
            out.flush()
    else:
        while True:
            header = read_exactly(reader, 8)
            if len(header) < 8:
                break
            piece = read_exactly(reader, int.from_bytes(header[4:8], "big"))
            target = err if header[0] == 2 else out
            target.write(piece)
            target.flush()
    sock.close()
    # The stream ends as the command does; its exit code is recorded a moment later.
    deadline = time.monotonic() + 30
    while True:
        record = engine.call("GET", "/exec/%s/json" % session) or {}
        if not record.get("Running") or time.monotonic() >= deadline:
            return int(record.get("ExitCode") or 0)
        time.sleep(0.05)


def read_exactly(reader, size):
    data = b""
    while len(data) < size:
        chunk = reader.read(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


PULL_HELP = """Usage:  docker compose pull [OPTIONS] [SERVICE...]

Pull service images

Options:
      --ignore-pull-failures   Pull what it can and ignores images with pull failures
      --policy string          Apply pull policy ("missing"|"always")
  -q, --quiet                  Pull without printing progress information
"""

COMPOSE_HELP = """Usage:  docker compose [OPTIONS] COMMAND

Define and run multi-container applications with Docker

Options:
      --ansi string                Control when to print ANSI control characters ("never"|"always"|"auto")
      --env-file stringArray       Specify an alternate environment file
  -f, --file stringArray           Compose configuration files
      --profile stringArray        Specify a profile to enable
      --progress string            Set type of progress output (auto, tty, plain, json, quiet)
      --project-directory string   Specify an alternate working directory
  -p, --project-name string        Project name

Commands:
  config, down, exec, logs, ps, pull, restart, start, stop, up, version
"""


def pulls_offered():
    # Pulls are offered where a test asks for them: elsewhere the program under test keeps to the
    # engine's own pull, as on a computer whose compose refuses `pull`.
    return os.environ.get("ZEPHLIN_COMPOSE_PULLS") == "1"


class PullReport:
    """Compose's progress of one service's pull: JSON lines (`--progress json`) or plain ones, on
    standard error, from the engine's compatible pull stream."""

    def __init__(self, service, as_json, quiet):
        self.service = service
        self.as_json = as_json
        self.quiet = quiet

    def event(self, id, text, parent=None, status=None, current=0, total=0, percent=0):
        if self.quiet:
            return
        if self.as_json:
            line = {"id": id}
            if parent:
                line["parent_id"] = parent
            line["text"] = text
            if status:
                line["status"] = status
            if current:
                line["current"] = current
            if total:
                line["total"] = total
            if percent:
                line["percent"] = percent
            warn(json.dumps(line))
        else:
            warn(" %s %s%s%s" % (id, text, " %d/%d" % (current, total) if total else "", " " + status if status else ""))

    def layer(self, message):
        # As compose reads the engine's messages: only those of a layer with progress count.
        layer = message.get("id")
        if not layer or message.get("progressDetail") is None:
            return
        text = message.get("status") or ""
        detail = message.get("progressDetail") or {}
        current, total, percent, status = 0, 0, 0, None
        if text in ("Downloading", "Extracting", "Verifying Checksum"):
            current = int(detail.get("current") or 0)
            total = int(detail.get("total") or 0)
            percent = current * 100 // total if total > 0 else 0
        elif text in ("Download complete", "Already exists", "Pull complete"):
            percent = 100
        if message.get("errorDetail"):
            status = message["errorDetail"].get("message")
        self.event(layer, text, parent=self.service, status=status, current=current, total=total, percent=percent)


def pull_image(engine, report, image):
    """Pulls through the engine's compatible endpoint; the failure as the daemon's error."""
    name, tag = image, None
    last = image.rsplit("/", 1)[-1]
    if "@" not in image and ":" in last:
        name, tag = image.rsplit(":", 1)
    query = {"fromImage": name}
    if tag:
        query["tag"] = tag
    connection = engine.connect()
    try:
        connection.request("POST", "/v4.0.0/images/create?" + urllib.parse.urlencode(query))
        response = connection.getresponse()
        if response.status >= 400:
            raise ComposeError(daemon_error(response.status, response.read()))
        failure = None
        for raw in response:
            raw = raw.strip()
            if not raw:
                continue
            try:
                message = json.loads(raw)
            except ValueError:
                continue
            if message.get("error") or message.get("errorDetail"):
                failure = (message.get("errorDetail") or {}).get("message") or message.get("error")
                continue
            report.layer(message)
        if failure:
            raise ComposeError("Error response from daemon: " + failure)
    except OSError as error:
        raise ComposeError("Error response from daemon: unable to connect to Podman socket: %s" % error)
    finally:
        connection.close()


def cmd_pull(engine, options, args):
    if not pulls_offered():
        raise UsageError('unknown docker command: "compose pull"')
    if "--help" in args or "-h" in args:
        sys.stdout.write(PULL_HELP)
        return 0
    flags, positional = Flags("pull", {
        "--policy": ((), True, False), "--quiet": (("-q",), False, False),
        "--ignore-pull-failures": ((), False, False)}).parse(args)
    if flags["--policy"] not in (None, "missing", "always"):
        raise ComposeError('invalid pull policy "%s"' % flags["--policy"])
    project = Project(options, positional)
    as_json = options["--progress"] == "json"
    failed = None
    for name in project.select(positional, with_dependencies=False):
        image = project.services[name]["image"]
        report = PullReport(name, as_json, flags["--quiet"])
        if flags["--policy"] == "missing" and engine.image_exists(image):
            report.event(name, "Skipped - Image is already present locally")
            continue
        report.event(name, "Pulling")
        try:
            pull_image(engine, report, image)
        except ComposeError as error:
            report.event(name, "Error", status=str(error)[len("Error response from daemon: "):])
            if not flags["--ignore-pull-failures"]:
                failed = failed or error
            continue
        report.event(name, "Pulled")
    if failed:
        raise failed
    return 0


COMMANDS = {
    "version": cmd_version,
    "config": cmd_config,
    "up": cmd_up,
    "ps": cmd_ps,
    "logs": cmd_logs,
    "start": cmd_start,
    "restart": cmd_restart,
    "stop": cmd_stop,
    "down": cmd_down,
    "exec": cmd_exec,
    "pull": cmd_pull,
}


def main(argv):
    global_flags, rest = split_podman_globals(argv)
    if not rest or rest[0] != "compose":
        warn("%s: called without `compose`: %s" % (STAND_IN, " ".join(argv)))
        return USAGE_EXIT
    engine = Engine(os.environ.get("ZEPHLIN_REAL_PODMAN") or "podman", global_flags)
    # A test that must see the arguments as sent names a log file: one JSON array per call.
    if os.environ.get("ZEPHLIN_COMPOSE_LOG"):
        with open(os.environ["ZEPHLIN_COMPOSE_LOG"], "a") as log:
            log.write(json.dumps(rest[1:]) + "\n")
    # Podman announces the compose provider it hands over to on every call.
    warn('>>>> Executing external compose provider "%s". Please see podman-compose(1) for how to disable this '
         'message. <<<<\n' % os.path.realpath(__file__))
    try:
        if rest[1:2] in (["--help"], ["-h"]) and pulls_offered():
            sys.stdout.write(COMPOSE_HELP)
            return 0
        options, positional = COMPOSE_GLOBALS.parse(rest[1:])
        if options["--progress"] not in (None, "auto", "tty", "plain", "json", "quiet"):
            raise UsageError("unsupported --progress value %s" % options["--progress"])
        if not positional:
            raise UsageError("no compose command given")
        command = COMMANDS.get(positional[0])
        if command is None:
            raise UsageError('unknown docker command: "compose %s"' % positional[0])
        return command(engine, options, positional[1:])
    except UsageError as error:
        warn("%s: %s" % (STAND_IN, error))
        return USAGE_EXIT
    except ComposeError as error:
        warn(str(error))
        return error.code
    except BrokenPipeError:
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
