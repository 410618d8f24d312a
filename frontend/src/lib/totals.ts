// All-time traffic totals shown in the connection panel. The engine's own totals
// restart with every engine start; these keep growing until the user is disconnected.

export interface ByteTotals {
  upload: number;
  download: number;
}

export interface TotalsBaseline {
  up: number;
  down: number;
  initialised: boolean;
}

export interface TotalsTracker {
  allTime: ByteTotals;
  lastTotals: TotalsBaseline;
}

export interface TotalsInput {
  state: string;
  totalUpload: unknown;
  totalDownload: unknown;
}

export const ZERO_TOTALS: ByteTotals = { upload: 0, download: 0 };
export const EMPTY_BASELINE: TotalsBaseline = { up: 0, down: 0, initialised: false };

export function initialTracker(): TotalsTracker {
  return { allTime: { ...ZERO_TOTALS }, lastTotals: { ...EMPTY_BASELINE } };
}

function asNumber(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(n) ? n : 0;
}

/** Applies one snapshot change (prev → next) to the tracker. */
export function advanceTotals(tracker: TotalsTracker, prev: TotalsInput, next: TotalsInput): TotalsTracker {
  let { allTime, lastTotals } = tracker;
  if (next.state !== prev.state && next.state === 'disconnected') {
    allTime = { ...ZERO_TOTALS };
    lastTotals = { ...EMPTY_BASELINE };
  }
  if (next.totalUpload !== prev.totalUpload || next.totalDownload !== prev.totalDownload) {
    const u = asNumber(next.totalUpload);
    const d = asNumber(next.totalDownload);
    if (!lastTotals.initialised) {
      return { allTime, lastTotals: { up: u, down: d, initialised: true } };
    }
    const upDelta = u >= lastTotals.up ? u - lastTotals.up : u;
    const downDelta = d >= lastTotals.down ? d - lastTotals.down : d;
    if (upDelta > 0 || downDelta > 0) {
      allTime = {
        upload: Math.max(0, allTime.upload + upDelta),
        download: Math.max(0, allTime.download + downDelta),
      };
    }
    lastTotals = { up: u, down: d, initialised: true };
  }
  return { allTime, lastTotals };
}
