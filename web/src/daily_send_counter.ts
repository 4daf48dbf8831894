// Sends per UTC day (user sends and proactive attempts together), kept only in local storage.

import { readStored, writeStored } from "./local_store";

export const dailySendLimit = 100;

const dateKey = "perchling.daily.date";
const countKey = "perchling.daily.count";

export function todayUtc(): string {
  return new Date().toISOString().slice(0, 10);
}

// A stored count as a number; missing or not a number counts as none.
export function storedCount(raw: string | null): number {
  if (raw === null) {
    return 0;
  }
  const count = Number(raw);
  return Number.isNaN(count) ? 0 : count;
}

export function readDailyCount(): number {
  const today = todayUtc();
  if (readStored(dateKey) !== today) {
    writeStored(dateKey, today);
    writeStored(countKey, "0");
    return 0;
  }
  return storedCount(readStored(countKey));
}

// Callers read the count first, which starts a new day; this only adds one.
export function countDailySend(): void {
  writeStored(dateKey, todayUtc());
  writeStored(countKey, String(storedCount(readStored(countKey)) + 1));
}

export function dailyLimitReached(): boolean {
  return readDailyCount() >= dailySendLimit;
}
