// The running processes of the road's world, found through /proc (node's own modules only, so the
// person's world runs without the test packages).
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

function processesWhere(matches) {
  return readdirSync('/proc').filter((name) => /^\d+$/.test(name) && Number(name) !== process.pid).filter((pid) => {
    try {
      return matches(pid);
    } catch {
      return false;
    }
  }).map(Number);
}

// The ids of the running processes whose program is `file` (the program's web engine helpers are
// programs of their own).
export function processesOf(file) {
  return processesWhere((pid) => readlinkSync(`/proc/${pid}/exe`) === file);
}

// The ids of the running processes whose command line names `text` (the world's folder, say).
export function processesNaming(text) {
  return processesWhere((pid) => readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes(text));
}
