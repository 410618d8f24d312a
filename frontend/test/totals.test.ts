import { describe, expect, it } from 'vitest';
import { advanceTotals, initialTracker, type TotalsInput, type TotalsTracker } from '../src/lib/totals';

function run(steps: TotalsInput[]): TotalsTracker[] {
  let prev: TotalsInput = { state: 'disconnected', totalUpload: 0, totalDownload: 0 };
  let tracker = initialTracker();
  const out: TotalsTracker[] = [];
  for (const next of steps) {
    tracker = advanceTotals(tracker, prev, next);
    out.push(tracker);
    prev = next;
  }
  return out;
}

const c = (up: unknown, down: unknown, state = 'connected'): TotalsInput => ({
  state,
  totalUpload: up,
  totalDownload: down,
});

describe('all-time totals', () => {
  it('uses the first totals as a baseline and survives an engine restart', () => {
    const shown = run([c(100, 100), c(250, 250), c(40, 40), c(90, 90)]).map((t) => t.allTime.upload);
    expect(shown).toEqual([0, 150, 190, 240]);
  });

  it('tracks upload and download separately', () => {
    const last = run([c(10, 1000), c(30, 1500), c(35, 100)]).at(-1)!;
    expect(last.allTime).toEqual({ upload: 25, download: 600 });
  });

  it('resets on a change to disconnected and takes a new baseline', () => {
    const steps = run([
      c(100, 100),
      c(300, 300),
      c(300, 300, 'disconnected'),
      c(50, 50, 'connected'),
      c(80, 90, 'connected'),
    ]);
    expect(steps[1].allTime).toEqual({ upload: 200, download: 200 });
    expect(steps[2].allTime).toEqual({ upload: 0, download: 0 });
    expect(steps[2].lastTotals.initialised).toBe(false);
    expect(steps[3].allTime).toEqual({ upload: 0, download: 0 });
    expect(steps[4].allTime).toEqual({ upload: 30, download: 40 });
  });

  it('applies the reset before the totals when both change at once', () => {
    const steps = run([c(100, 100), c(200, 200), c(0, 0, 'disconnected'), c(500, 500, 'connected')]);
    expect(steps[2].allTime).toEqual({ upload: 0, download: 0 });
    expect(steps[2].lastTotals).toEqual({ up: 0, down: 0, initialised: true });
    // 0 is the baseline, so 500 counts in full
    expect(steps[3].allTime).toEqual({ upload: 500, download: 500 });
  });

  it('does not reset when the state stays disconnected', () => {
    const steps = run([c(10, 10, 'disconnected'), c(30, 30, 'disconnected')]);
    expect(steps[1].allTime).toEqual({ upload: 20, download: 20 });
  });

  it('reads non-numeric totals as 0', () => {
    const steps = run([c(100, 100), c('x', null)]);
    expect(steps[1].allTime).toEqual({ upload: 0, download: 0 });
    expect(steps[1].lastTotals).toEqual({ up: 0, down: 0, initialised: true });
  });
});
