// Finding the default model on the page's own origin: HEAD requests in a fixed order.

import { errorText } from "./status_texts";

export const defaultModelCandidates = ["/model.vrm", "/ai.vrm", "/model.fbx", "/ai.fbx"] as const;

export interface ProbeResult {
  url: string;
  // None when every candidate answered 404 or its request failed.
  status: number | null;
  details: string[];
}

export type HeadRequest = (path: string) => Promise<{ status: number }>;

// The web view must not answer from its cache, or a file put in place later would stay unseen.
export const headNoStore: HeadRequest = (path) =>
  fetch(path, { method: "HEAD", cache: "no-store" });

export async function probeDefaultModel(head: HeadRequest = headNoStore): Promise<ProbeResult> {
  const details: string[] = [];
  for (const path of defaultModelCandidates) {
    let status: number;
    try {
      ({ status } = await head(path));
    } catch (error) {
      details.push(`${path} -> error: ${errorText(error)}`);
      continue;
    }
    details.push(`${path} -> ${status}`);
    if (status !== 404) {
      return { url: path, status, details };
    }
  }
  return { url: defaultModelCandidates[0], status: null, details };
}
