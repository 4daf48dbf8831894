// What a process tree costs, read from /proc: CPU time, proportional set size and the physical
// pages it maps, each page counted once however many of the tree's processes map it.

import fs from "node:fs";

const clockTicks = 100;
const pageSize = 4096;

function statFields(path) {
  const stat = fs.readFileSync(path, "utf8");
  return {
    name: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")),
    // Fields from the state on, so that index 0 is field 3 of proc(5).
    rest: stat.slice(stat.lastIndexOf(")") + 2).split(" "),
  };
}

// utime + stime of a process (all its threads) or of one thread, in seconds.
export function cpuSeconds(pid, tid) {
  const { rest } = statFields(tid === undefined ? `/proc/${pid}/stat` : `/proc/${pid}/task/${tid}/stat`);
  return (Number(rest[11]) + Number(rest[12])) / clockTicks;
}

// When a process started, in milliseconds since 1970 (to the kernel's 10 ms clock tick).
export function processStartMs(pid) {
  const started = Number(statFields(`/proc/${pid}/stat`).rest[19]) / clockTicks;
  const uptime = Number(fs.readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return Date.now() - (uptime - started) * 1000;
}

// The process and every process below it.
export function processTree(rootPid) {
  const rows = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) {
      continue;
    }
    try {
      const { name, rest } = statFields(`/proc/${entry}/stat`);
      rows.push({ pid: Number(entry), ppid: Number(rest[1]), name });
    } catch {
      // Gone while listing.
    }
  }
  const below = (parent) => rows.filter((row) => row.ppid === parent).flatMap((row) => [row, ...below(row.pid)]);
  const root = rows.find((row) => row.pid === rootPid) ?? { pid: rootPid, name: "?" };
  return [root, ...below(rootPid)];
}

export function treeCpuSeconds(processes) {
  let sum = 0;
  for (const { pid } of processes) {
    try {
      sum += cpuSeconds(pid);
    } catch {
      // Ended since.
    }
  }
  return sum;
}

// Proportional set size and anonymous memory of one process, in bytes.
export function memoryOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0) * 1024;
  return { pss: field("Pss"), anonymous: field("Anonymous"), rss: field("Rss") };
}

// Physical frames of the pages a process has present, added to `frames`. Reads the page map
// only of the mappings that have resident pages, so huge reservations cost nothing.
function addPhysicalFrames(pid, frames) {
  const smaps = fs.readFileSync(`/proc/${pid}/smaps`, "utf8");
  const ranges = [];
  let current = null;
  for (const line of smaps.split("\n")) {
    const range = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
    if (range) {
      current = { start: BigInt(`0x${range[1]}`), end: BigInt(`0x${range[2]}`) };
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && current && Number(rss[1]) > 0) {
      ranges.push(current);
    }
  }
  const fd = fs.openSync(`/proc/${pid}/pagemap`, "r");
  try {
    const chunkPages = 65536;
    const buffer = Buffer.alloc(chunkPages * 8);
    for (const { start, end } of ranges) {
      let page = start / BigInt(pageSize);
      const last = end / BigInt(pageSize);
      while (page < last) {
        const count = Number(last - page < BigInt(chunkPages) ? last - page : BigInt(chunkPages));
        const read = fs.readSync(fd, buffer, 0, count * 8, Number(page * 8n));
        for (let offset = 0; offset + 8 <= read; offset += 8) {
          const entry = buffer.readBigUInt64LE(offset);
          // Bit 63: present; bits 0-54: the frame number (zero without the right to read it).
          if (entry >> 63n === 1n) {
            const frame = entry & ((1n << 55n) - 1n);
            if (frame !== 0n) {
              frames.add(Number(frame));
            }
          }
        }
        page += BigInt(count);
      }
    }
  } finally {
    fs.closeSync(fd);
  }
}

// PSS, anonymous memory and distinct physical pages of the whole tree, in bytes; `perProcess`
// gives each process's PSS and anonymous memory by name.
export function treeMemory(processes) {
  const frames = new Set();
  let pss = 0;
  let anonymous = 0;
  const perProcess = [];
  for (const { pid, name } of processes) {
    try {
      const memory = memoryOf(pid);
      pss += memory.pss;
      anonymous += memory.anonymous;
      perProcess.push({ name, ...memory });
      addPhysicalFrames(pid, frames);
    } catch {
      // Ended since, or not ours to read.
    }
  }
  return { pss, anonymous, physical: frames.size * pageSize, perProcess };
}
