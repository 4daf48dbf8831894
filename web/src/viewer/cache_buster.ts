// Every model request carries the time, so a replaced file is always read afresh.

export function withCacheBuster(url: string, nowMs: number = Date.now()): string {
  const stamp = Math.floor(nowMs);
  return url.includes("?") ? `${url}&t=${stamp}` : `${url}?t=${stamp}`;
}

export function isFbxUrl(url: string): boolean {
  return url.toLowerCase().endsWith(".fbx");
}

export function isCustomLoad(details?: readonly string[]): boolean {
  return details !== undefined && details.some((entry) => entry.startsWith("custom"));
}
