import { useCallback, useEffect, useRef, useState } from 'react';
import { api, events } from '../api';
import { errorText } from '../lib/format';
import { usePageVisible } from '../lib/visibility';
import type { ServerDTO } from '../types';

export const SERVER_REFRESH_INTERVAL_MS = 18000;

/**
 * The server list, which follows the activation: read at once, then every 18
 * seconds while the page is visible; showing the page again reads it at once.
 * A "vpn:reset" empties it.
 */
export function useServers(active: boolean) {
  const [servers, setServers] = useState<ServerDTO[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  // One GetServers at a time: each call makes the service fetch the list and
  // probe every server. A reset starts a new generation, so an answer for the
  // old key is dropped and the next trigger asks anew.
  const callRef = useRef<{ generation: number; done: Promise<void> } | null>(null);
  const generationRef = useRef(0);

  const refresh = useCallback((): Promise<void> => {
    const generation = generationRef.current;
    const running = callRef.current;
    if (running && running.generation === generation) return running.done;
    const current = () => generationRef.current === generation;
    setLoading(true);
    setError('');
    const call = { generation, done: Promise.resolve() };
    call.done = (async () => {
      try {
        const list = await api.getServers();
        if (current()) setServers(list);
      } catch (err) {
        if (current()) setError(errorText(err, 'Не удалось получить список серверов'));
      } finally {
        if (callRef.current === call) callRef.current = null;
        if (current()) setLoading(false);
      }
    })();
    callRef.current = call;
    return call.done;
  }, []);

  useEffect(
    () =>
      events.onReset(() => {
        generationRef.current += 1;
        setServers([]);
        setLoading(false);
        setError('');
      }),
    [],
  );

  const visible = usePageVisible();
  useEffect(() => {
    if (!active || !visible) return;
    void refresh();
    const timer = setInterval(() => void refresh(), SERVER_REFRESH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [active, visible, refresh]);

  return { servers, loading, error, refresh };
}
