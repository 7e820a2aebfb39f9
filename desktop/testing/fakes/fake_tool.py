"""The outside tools of the tests (docker, podman, msiexec, Docker Desktop, and the Windows tools
wsl.exe, powershell, taskkill, dism.exe, reg.exe, shutdown.exe) as one scenario player.

Each wrapper script calls main(<tool name>). The folder named by ZEPHLIN_FAKE_DIR holds:
  calls.jsonl    one JSON line per run, appended when it starts: {"tool", "argv", "path", "cwd",
                 "started" (seconds since the epoch), "env" (the variables that ZEPHLIN_FAKE_LOG_ENV
                 names, comma-separated; an unset one is null)}
  ends.jsonl     one JSON line per run, appended when it ends: {"tool", "argv", "started", "ended"}
  <tool>.json    the scenario: {"rules": [...], "default": {...}}
A rule answers a run when every condition it names holds:
  "args":   the exact argument list; an element "*" matches any one argument
  "prefix": the first arguments
  "when_exists" / "unless_exists": a path that must (not) exist
  "times":  how many runs it answers at most (counted in <tool>.count-<index>)
and then does, in this order: "save_stdin" (a path: standard input is read to its end and written
there), "touch" (paths created with their folders), "link" ([source, target] pairs: target becomes
a symbolic link to source), "wait_for" (a path: waits until it exists, 30 s at most), "sleep"
(seconds), "exec" (the run becomes this argv: "@python" is this interpreter, "@after:X" the argument
after X in the run's arguments, with each [from, to] pair of "replace" applied to it; stands in for
a container whose command runs on this machine), "lines" (a list of {"text", "delay"}: each text is printed and flushed after waiting its
delay in seconds), then prints "stdout" (and the raw bytes "stdout_hex") and "stderr" and exits
with "exit" (0 unless given). A run no rule answers uses "default", else exits 125
with "fake <tool>: no scenario for <args>" on standard error.
"""

import json
import os
import sys
import time


_ARGS = []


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
    if rule.get("save_stdin"):
        data = sys.stdin.buffer.read()
        with open(rule["save_stdin"], "wb") as f:
            f.write(data)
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
    if rule.get("exec"):
        argv = []
        for part in rule["exec"]:
            if part == "@python":
                part = sys.executable
            elif part.startswith("@after:"):
                part = _ARGS[_ARGS.index(part[len("@after:"):]) + 1]
                for old, new in rule.get("replace", []):
                    part = part.replace(old, new)
            argv.append(part)
        os.execv(argv[0], argv)
    for line in rule.get("lines", []):
        time.sleep(line.get("delay", 0))
        sys.stdout.write(line.get("text", ""))
        sys.stdout.flush()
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
    _ARGS[:] = args
    if not folder:
        sys.stderr.write("fake %s: ZEPHLIN_FAKE_DIR is not set\n" % tool)
        sys.exit(125)
    started = time.time()
    logged_env = [name for name in os.environ.get("ZEPHLIN_FAKE_LOG_ENV", "").split(",") if name]
    line = json.dumps({"tool": tool, "argv": args, "path": os.environ.get("PATH"), "cwd": os.getcwd(),
                       "started": started, "env": {name: os.environ.get(name) for name in logged_env}})
    with open(os.path.join(folder, "calls.jsonl"), "a") as log:
        log.write(line + "\n")
    sys.exit(_answer(tool, args, folder, started))


def _answer(tool, args, folder, started):
    try:
        return _play(tool, args, folder)
    finally:
        end = json.dumps({"tool": tool, "argv": args, "started": started, "ended": time.time()})
        with open(os.path.join(folder, "ends.jsonl"), "a") as log:
            log.write(end + "\n")


def _play(tool, args, folder):
    scenario_path = os.path.join(folder, tool + ".json")
    scenario = json.load(open(scenario_path)) if os.path.exists(scenario_path) else {}
    for index, rule in enumerate(scenario.get("rules", [])):
        if _matches(rule, args, folder, tool, index):
            return _act(rule)
    if "default" in scenario:
        return _act(scenario["default"])
    sys.stderr.write("fake %s: no scenario for %s\n" % (tool, " ".join(args)))
    return 125
