// What the program printed on standard error, over the whole suite, in the one file the
// harness opens for it: a program started through a driver writes there itself, and a test
// that starts the program on its own adds what it printed.
//
// A GLib critical warning ("Gtk-CRITICAL **: ...") is a programming error that GLib reports
// and then steps over, such as an event handed to a widget that is not realized; importing
// this module fails every test during which the program printed one, naming the line.

import fs from "node:fs";
import { afterEach } from "node:test";

import { criticalLines } from "./critical_lines.mjs";

// Read here rather than through env.mjs, which a file may import only once it has set the
// driver's address (voice_input.test.mjs).
export const programLogPath = process.env.HK_E2E_PROGRAM_LOG;
if (!programLogPath) {
  throw new Error("HK_E2E_PROGRAM_LOG is not set: run the suite through tests/suites/e2e");
}

function logSize() {
  try {
    return fs.statSync(programLogPath).size;
  } catch {
    return 0;
  }
}

// What came before this file's tests belongs to earlier files.
let checkedUpTo = logSize();

export function appendProgramOutput(chunk) {
  fs.appendFileSync(programLogPath, chunk);
}

// Reads the complete lines written since the last check (a line still being written waits for
// the next check) and throws naming every critical warning among them.
export function checkProgramLog() {
  const end = logSize();
  if (end <= checkedUpTo) {
    return;
  }
  const bytes = Buffer.alloc(end - checkedUpTo);
  const fd = fs.openSync(programLogPath, "r");
  try {
    fs.readSync(fd, bytes, 0, bytes.length, checkedUpTo);
  } finally {
    fs.closeSync(fd);
  }
  const complete = bytes.lastIndexOf(0x0a) + 1;
  checkedUpTo += complete;
  const lines = criticalLines(bytes.subarray(0, complete).toString("utf8"));
  if (lines.length > 0) {
    throw new Error(`the program printed a GLib critical warning:\n${lines.join("\n")}`);
  }
}

afterEach(checkProgramLog);
