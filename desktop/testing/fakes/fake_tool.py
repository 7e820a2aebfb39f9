"""The engine-side tools of the tests (docker, podman, msiexec, Docker Desktop) as one scenario player.

Each wrapper script calls main(<tool name>). The folder named by ZEPHLIN_FAKE_DIR holds:
  calls.jsonl    one JSON line per run, appended: {"tool", "argv", "path", "cwd"}
  <tool>.json    the scenario: {"rules": [...], "default": {...}}
A rule answers a run when every condition it names holds:
  "args":   the exact argument list; an element "*" matches any one argument
  "prefix": the first arguments
  "when_exists" / "unless_exists": a path that must (not) exist
  "times":  how many runs it answers at most (counted in <tool>.count-<index>)
and then does, in this order: "touch" (paths created with their folders), "link" ([source, target]
pairs: target becomes a symbolic link to source), "wait_for" (a path: waits until it exists, 30 s
at most), "sleep" (seconds), then prints "stdout" (and the
raw bytes "stdout_hex") and "stderr" and exits with "exit" (0 unless given). A run no rule answers uses "default", else exits 125
with "fake <tool>: no scenario for <args>" on standard error.
"""

import json
import os
import sys
import time


def _matches(rule, args, folder, tool, index):
    if "args" in rule:
        want = rule["args"]
        if len(want) != len(args) or any(w != "*" and w != a for w, a in zip(want, args)):
            return False
    if "prefix" in rule:
        want = rule["prefix"]
        if len(want) > len(args) or any(w != "*" and w != a for w, a in zip(want, args)):
            return False
    if "when_exists" in rule and not os.path.lexists(rule["when_exists"]):
        return False
    if "unless_exists" in rule and os.path.lexists(rule["unless_exists"]):
        return False
    if "times" in rule:
        counter = os.path.join(folder, "%s.count-%d" % (tool, index))
        used = int(open(counter).read()) if os.path.exists(counter) else 0
        if used >= rule["times"]:
            return False
        with open(counter, "w") as f:
            f.write(str(used + 1))
    return True


def _act(rule):
    for path in rule.get("touch", []):
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        open(path, "a").close()
    for source, target in rule.get("link", []):
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        if os.path.lexists(target):
            os.remove(target)
        os.symlink(source, target)
    if rule.get("wait_for"):
        deadline = time.time() + 30
        while not os.path.lexists(rule["wait_for"]) and time.time() < deadline:
            time.sleep(0.02)
    if rule.get("sleep"):
        time.sleep(rule["sleep"])
    sys.stdout.write(rule.get("stdout", ""))
    sys.stdout.flush()
    sys.stdout.buffer.write(bytes.fromhex(rule.get("stdout_hex", "")))
    sys.stderr.write(rule.get("stderr", ""))
    sys.stdout.flush()
    sys.stderr.flush()
    return int(rule.get("exit", 0))


def main(tool):
    folder = os.environ.get("ZEPHLIN_FAKE_DIR")
    args = sys.argv[1:]
    if not folder:
        sys.stderr.write("fake %s: ZEPHLIN_FAKE_DIR is not set\n" % tool)
        sys.exit(125)
    line = json.dumps({"tool": tool, "argv": args, "path": os.environ.get("PATH"), "cwd": os.getcwd()})
    with open(os.path.join(folder, "calls.jsonl"), "a") as log:
        log.write(line + "\n")
    scenario_path = os.path.join(folder, tool + ".json")
    scenario = json.load(open(scenario_path)) if os.path.exists(scenario_path) else {}
    for index, rule in enumerate(scenario.get("rules", [])):
        if _matches(rule, args, folder, tool, index):
            sys.exit(_act(rule))
    if "default" in scenario:
        sys.exit(_act(scenario["default"]))
    sys.stderr.write("fake %s: no scenario for %s\n" % (tool, " ".join(args)))
    sys.exit(125)
