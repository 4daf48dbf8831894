import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  countDailySend,
  dailyLimitReached,
  readDailyCount,
  todayUtc,
} from "../src/daily_send_counter";

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function sendTimes(count: number): void {
  for (let i = 0; i < count; i += 1) {
    readDailyCount();
    countDailySend();
  }
}

describe("daily send counter", () => {
  it("names the UTC day, not the local one", () => {
    vi.setSystemTime(new Date("2026-01-31T23:59:59.999Z"));
    expect(todayUtc()).toBe("2026-01-31");
    vi.setSystemTime(new Date("2026-02-01T00:00:00.000Z"));
    expect(todayUtc()).toBe("2026-02-01");
  });

  it("reaches the limit at 100 sends and starts again after 00:00 UTC", () => {
    vi.setSystemTime(new Date("2026-01-31T23:00:00Z"));
    sendTimes(99);
    expect(dailyLimitReached()).toBe(false);
    sendTimes(1);
    expect(readDailyCount()).toBe(100);
    expect(dailyLimitReached()).toBe(true);

    vi.setSystemTime(new Date("2026-02-01T00:00:00.001Z"));
    expect(dailyLimitReached()).toBe(false);
    expect(localStorage.getItem("perchling.daily.date")).toBe("2026-02-01");
    expect(localStorage.getItem("perchling.daily.count")).toBe("0");
  });

  it("counts from the stored text and treats rubbish as nothing", () => {
    vi.setSystemTime(new Date("2026-03-01T12:00:00Z"));
    localStorage.setItem("perchling.daily.date", "2026-03-01");
    localStorage.setItem("perchling.daily.count", "41");
    expect(readDailyCount()).toBe(41);
    countDailySend();
    expect(localStorage.getItem("perchling.daily.count")).toBe("42");
    localStorage.setItem("perchling.daily.count", "many");
    expect(readDailyCount()).toBe(0);
    countDailySend();
    expect(localStorage.getItem("perchling.daily.count")).toBe("1");
  });

  it("never blocks when local storage is unusable", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => sendTimes(150)).not.toThrow();
    expect(dailyLimitReached()).toBe(false);
  });
});
