import { useCallback, useEffect, useRef, useState } from 'react';
import { api, events } from '../api';
import { errorText } from '../lib/format';
import { loadStoredSelection, storeSelection } from '../lib/selection';
import { switchLabel } from '../lib/servers';
import type { PendingSwitch, ServerDTO } from '../types';

interface SelectionDeps {
  showToast: (text: string) => void;
  whileBusy: (action: () => Promise<void>) => Promise<void>;
  /** The state of the latest snapshot. */
  currentState: () => string;
}

/**
 * The server choice ("auto" or a pinned server), mirrored from the service:
 * restored from local storage first, then the service's answer; changed only
 * once the service took it. Choosing another server while connected asks
 * first (the pending switch).
 */
export function useSelection({ showToast, whileBusy, currentState }: SelectionDeps) {
  const [selectionMode, setSelectionMode] = useState('auto');
  const [selectedServerId, setSelectedServerId] = useState('');
  const [pendingSwitch, setPendingSwitch] = useState<PendingSwitch | null>(null);
  const pendingRef = useRef<PendingSwitch | null>(null);

  const setPending = useCallback((pending: PendingSwitch | null) => {
    pendingRef.current = pending;
    setPendingSwitch(pending);
  }, []);

  useEffect(() => {
    const stored = loadStoredSelection();
    setSelectionMode(stored.mode);
    setSelectedServerId(stored.serverId);
    const read = () => {
      api.getServerSelection().then(
        (selection) => {
          if (!selection) return;
          setSelectionMode(selection.mode);
          setSelectedServerId(selection.serverId);
        },
        () => {},
      );
    };
    read();
    const offReopened = events.onReopened(read);
    const offReset = events.onReset(() => {
      setPending(null);
      // The service is back on automatic selection; the page mirrors it.
      setSelectionMode('auto');
      setSelectedServerId('');
      storeSelection('auto', '');
    });
    return () => {
      offReset();
      offReopened();
    };
  }, [setPending]);

  // The handlers the server panel gets keep their identity across snapshots,
  // so the once-a-second traffic update does not redraw the panel.
  const saveSelection = useCallback(async (mode: string, id: string) => {
    await api.setServerSelection(mode, id || '');
    setSelectionMode(mode);
    setSelectedServerId(id || '');
    storeSelection(mode, id || '');
  }, []);

  const applyManualSelection = useCallback(
    async (id: string) => {
      setPending(null);
      try {
        await saveSelection('manual', id);
      } catch (err) {
        showToast(errorText(err, 'Не удалось применить сервер'));
      }
    },
    [saveSelection, setPending, showToast],
  );

  const selectServer = useCallback(
    (server: ServerDTO) => {
      const id = typeof server?.id === 'string' ? server.id : '';
      if (!id) return;
      if (currentState() === 'connected' && id !== selectedServerId) {
        setPending({ id, label: switchLabel(server) });
        return;
      }
      void applyManualSelection(id);
    },
    [applyManualSelection, currentState, selectedServerId, setPending],
  );

  const confirmSwitch = useCallback(
    async (answer: 'Да' | 'Нет') => {
      const pending = pendingRef.current;
      if (!pending) return;
      setPending(null);
      if (answer !== 'Да') return;
      await whileBusy(async () => {
        try {
          await api.disconnect();
          await applyManualSelection(pending.id);
          await api.connect();
        } catch (err) {
          showToast(errorText(err, 'Ошибка переключения сервера'));
        }
      });
    },
    [applyManualSelection, setPending, showToast, whileBusy],
  );

  const chooseAuto = useCallback(async () => {
    try {
      await saveSelection('auto', '');
    } catch (err) {
      showToast(errorText(err, 'Ошибка авто-выбора'));
    }
  }, [saveSelection, showToast]);

  return { selectionMode, selectedServerId, pendingSwitch, selectServer, confirmSwitch, chooseAuto };
}
