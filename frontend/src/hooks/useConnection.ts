import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api, events, INITIAL_SNAPSHOT } from '../api';
import { errorText, mayBeRecovering, trafficBlocked } from '../lib/format';
import { toggleAction } from '../lib/toggle';
import { advanceTotals, initialTracker, type ByteTotals, type TotalsTracker } from '../lib/totals';
import { pageVisible, usePageVisible } from '../lib/visibility';
import type { SnapshotDTO } from '../types';

/** Whether a snapshot says that the backend brings a lost tunnel back by itself. */
export function isRecovering(snapshot: SnapshotDTO): boolean {
  // Only a state that a recovery passes through can belong to one.
  return snapshot.recovering === true && mayBeRecovering(snapshot.state);
}

/**
 * The tunnel as the connection panel shows it: the latest snapshot (with its
 * recovery flag), the all-time totals, whether the network guard holds, and
 * the power button's action.
 */
export function useConnection(showToast: (text: string) => void) {
  const [snapshot, setSnapshotState] = useState<SnapshotDTO>(INITIAL_SNAPSHOT);
  const [allTime, setAllTime] = useState<ByteTotals>({ upload: 0, download: 0 });
  // Whether the network guard holds, asked on every change of state; a
  // sentence saying why it could not be raised is shown once.
  const [guardHolding, setGuardHoldingState] = useState(false);
  const guardHoldingRef = useRef(false);
  const guardAskRef = useRef(0);
  const guardProblemsShownRef = useRef(new Set<string>());
  // The latest snapshot and the totals baseline are needed synchronously by
  // the event handler and the button, so they live in refs beside the
  // rendered state.
  const snapshotRef = useRef<SnapshotDTO>(INITIAL_SNAPSHOT);
  const totalsRef = useRef<TotalsTracker>(initialTracker());

  const followGuard = useCallback(() => {
    // Only the answer to the newest question counts.
    const ask = ++guardAskRef.current;
    api.getNetworkGuard().then(
      (guard) => {
        if (ask !== guardAskRef.current) return;
        guardHoldingRef.current = guard.holding;
        setGuardHoldingState(guard.holding);
        if (guard.problem !== '' && !guardProblemsShownRef.current.has(guard.problem)) {
          guardProblemsShownRef.current.add(guard.problem);
          showToast(guard.problem);
        }
      },
      () => {},
    );
  }, [showToast]);

  // Every snapshot counts towards the totals; a change of state also asks
  // about the network guard. A hidden page draws none of them and shows the
  // latest once it is visible again.
  const setSnapshot = useCallback(
    (next: SnapshotDTO) => {
      const prev = snapshotRef.current;
      snapshotRef.current = next;
      const tracker = advanceTotals(totalsRef.current, prev, next);
      totalsRef.current = tracker;
      if (next.state !== prev.state) followGuard();
      if (!pageVisible()) return;
      setSnapshotState(next);
      setAllTime(tracker.allTime);
    },
    [followGuard],
  );

  const visible = usePageVisible();
  useLayoutEffect(() => {
    if (!visible) return;
    setSnapshotState(snapshotRef.current);
    setAllTime(totalsRef.current.allTime);
  }, [visible]);

  useEffect(() => {
    totalsRef.current = initialTracker();
    setAllTime({ upload: 0, download: 0 });
    const read = () => {
      api.getSnapshot().then(
        (next) => {
          if (next) setSnapshot(next);
        },
        () => {},
      );
      followGuard();
    };
    read();
    // Events sent while the stream was down are lost: read the state again.
    const offReopened = events.onReopened(read);
    const offSnapshot = events.onSnapshot((next) => {
      setSnapshot(next);
      if (next.state === 'error' && next.statusText !== '') showToast(next.statusText);
    });
    return () => {
      offSnapshot();
      offReopened();
    };
  }, [followGuard, setSnapshot, showToast]);

  const toggle = useCallback(async () => {
    const current = snapshotRef.current;
    const action = toggleAction(current.state, isRecovering(current), guardHoldingRef.current);
    try {
      if (action === 'disconnect') await api.disconnect();
      else if (action === 'connect') await api.connect();
    } catch (err) {
      showToast(errorText(err, 'Ошибка подключения'));
    }
  }, [showToast]);

  /** The state of the latest snapshot, drawn or not. */
  const currentState = useCallback(() => snapshotRef.current.state, []);

  const recovering = isRecovering(snapshot);
  return {
    snapshot,
    allTime,
    recovering,
    blocked: trafficBlocked(guardHolding, recovering, snapshot.state),
    currentState,
    toggle,
  };
}
