import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { callBackend, onStreamReopened, subscribe } from './bridge';
import { ActivationScreen } from './components/ActivationScreen';
import { ConnectionHub } from './components/ConnectionHub';
import { ServerPanel } from './components/ServerPanel';
import { ServerSwitchDialog } from './components/ServerSwitchDialog';
import { SettingsPage } from './components/SettingsPage';
import { Toast } from './components/Toast';
import { errorText, mayBeRecovering, trafficBlocked } from './lib/format';
import { loadStoredSelection, storeSelection } from './lib/selection';
import { activeServerInfo, switchLabel } from './lib/servers';
import { advanceTotals, initialTracker, type ByteTotals, type TotalsTracker } from './lib/totals';
import { pageVisible, usePageVisible } from './lib/visibility';
import type { ActivationDTO, PendingSwitch, ServerDTO, ServerSelectionDTO, SnapshotDTO } from './types';

export const TOAST_DURATION_MS = 3200;
export const SERVER_REFRESH_INTERVAL_MS = 18000;

const INACTIVE: ActivationDTO = { active: false, deviceId: '', token: '' };

export const INITIAL_SNAPSHOT: SnapshotDTO = {
  state: 'disconnected',
  statusText: 'Не подключено',
  uploadBps: 0,
  downloadBps: 0,
  totalUpload: 0,
  totalDownload: 0,
};

function isRecord(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

function toActivation(value: unknown): ActivationDTO {
  if (!isRecord(value)) return { ...INACTIVE };
  return {
    active: value.active === true,
    deviceId: typeof value.deviceId === 'string' ? value.deviceId : '',
    baseUrl: typeof value.baseUrl === 'string' ? value.baseUrl : '',
    token: typeof value.token === 'string' ? value.token : '',
  };
}

function toSnapshot(value: unknown): SnapshotDTO | null {
  if (!isRecord(value)) return null;
  return { ...INITIAL_SNAPSHOT, ...value } as SnapshotDTO;
}

export function App() {
  const [activation, setActivation] = useState<ActivationDTO>(INACTIVE);
  const [linkText, setLinkText] = useState('');
  const [snapshot, setSnapshotState] = useState<SnapshotDTO>(INITIAL_SNAPSHOT);
  const [selectedServerId, setSelectedServerId] = useState('');
  const [selectionMode, setSelectionMode] = useState('auto');
  const [servers, setServers] = useState<ServerDTO[]>([]);
  const [serversLoading, setServersLoading] = useState(false);
  const [serversError, setServersError] = useState('');
  const [allTime, setAllTime] = useState<ByteTotals>({ upload: 0, download: 0 });
  const [busy, setBusy] = useState(false);
  const [toast, setToast] = useState({ text: '', seq: 0 });
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [resetConfirmOpen, setResetConfirmOpen] = useState(false);
  const [startVpnWithSystem, setStartVpnWithSystem] = useState(false);
  // null while the backend has not said (or cannot say) whether the checks run.
  const [livenessChecks, setLivenessChecks] = useState<boolean | null>(null);
  const [trafficBlocking, setTrafficBlocking] = useState<boolean | null>(null);
  const [autoReconnect, setAutoReconnect] = useState<boolean | null>(null);
  const [pendingSwitch, setPendingSwitch] = useState<PendingSwitch | null>(null);
  // The backend brings a lost tunnel back by itself: asked on every snapshot
  // that may belong to a recovery; only the answer to the newest question counts.
  const [recovering, setRecoveringState] = useState(false);
  const recoveringRef = useRef(false);
  const recoveringAskRef = useRef(0);
  // Whether the network guard holds, asked on every change of state; a
  // sentence saying why it could not be raised is shown once.
  const [guardHolding, setGuardHoldingState] = useState(false);
  const guardHoldingRef = useRef(false);
  const guardAskRef = useRef(0);
  const guardProblemsShownRef = useRef(new Set<string>());

  // The latest snapshot and the totals baseline are needed synchronously by the
  // event handler, so they live in refs beside the rendered state.
  const snapshotRef = useRef<SnapshotDTO>(INITIAL_SNAPSHOT);
  const totalsRef = useRef<TotalsTracker>(initialTracker());
  const pendingRef = useRef<PendingSwitch | null>(null);
  // One GetServers at a time: each call makes the service fetch the list and
  // probe every server. A reset starts a new generation, so an answer for the
  // old key is dropped and the next trigger asks anew.
  const serversCallRef = useRef<{ generation: number; done: Promise<void> } | null>(null);
  const serversGenerationRef = useRef(0);

  const inProgress = busy || recovering || snapshot.state === 'connecting' || snapshot.state === 'disconnecting';
  const blocked = trafficBlocked(guardHolding, recovering, snapshot.state);

  const showToast = useCallback((text: string) => {
    setToast((prev) => ({ text, seq: prev.seq + 1 }));
  }, []);

  useEffect(() => {
    if (!toast.text) return;
    const timer = setTimeout(() => setToast((prev) => ({ ...prev, text: '' })), TOAST_DURATION_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const setRecovering = useCallback((on: boolean) => {
    recoveringRef.current = on;
    setRecoveringState(on);
  }, []);

  const followRecovery = useCallback(
    (state: string) => {
      const ask = ++recoveringAskRef.current;
      if (!mayBeRecovering(state)) {
        setRecovering(false);
        return;
      }
      callBackend('GetRecovering').then(
        (v) => {
          if (ask === recoveringAskRef.current) setRecovering(v === true);
        },
        () => {
          if (ask === recoveringAskRef.current) setRecovering(false);
        },
      );
    },
    [setRecovering],
  );

  const followGuard = useCallback(() => {
    const ask = ++guardAskRef.current;
    callBackend('GetNetworkGuard').then(
      (v) => {
        if (ask !== guardAskRef.current) return;
        const record = isRecord(v) ? v : {};
        const holding = record.holding === true;
        guardHoldingRef.current = holding;
        setGuardHoldingState(holding);
        const problem = typeof record.problem === 'string' ? record.problem : '';
        if (problem !== '' && !guardProblemsShownRef.current.has(problem)) {
          guardProblemsShownRef.current.add(problem);
          showToast(problem);
        }
      },
      () => {},
    );
  }, [showToast]);

  // Every snapshot counts towards the totals and says whether a recovery
  // runs; a change of state also asks about the network guard. A hidden page
  // draws none of them and shows the latest once it is visible again.
  const setSnapshot = useCallback(
    (next: SnapshotDTO) => {
      const prev = snapshotRef.current;
      snapshotRef.current = next;
      const tracker = advanceTotals(totalsRef.current, prev, next);
      totalsRef.current = tracker;
      followRecovery(next.state);
      if (next.state !== prev.state) followGuard();
      if (!pageVisible()) return;
      setSnapshotState(next);
      setAllTime(tracker.allTime);
    },
    [followRecovery, followGuard],
  );

  const visible = usePageVisible();
  useLayoutEffect(() => {
    if (!visible) return;
    setSnapshotState(snapshotRef.current);
    setAllTime(totalsRef.current.allTime);
  }, [visible]);

  const setPending = useCallback((pending: PendingSwitch | null) => {
    pendingRef.current = pending;
    setPendingSwitch(pending);
  }, []);

  const applySelectionRecord = useCallback((value: unknown) => {
    if (!isRecord(value)) return;
    const mode = typeof value.mode === 'string' && value.mode ? value.mode : 'auto';
    const id = typeof value.serverId === 'string' ? value.serverId : '';
    setSelectionMode(mode);
    setSelectedServerId(id);
  }, []);

  const refreshServers = useCallback((): Promise<void> => {
    const generation = serversGenerationRef.current;
    const running = serversCallRef.current;
    if (running && running.generation === generation) return running.done;
    const current = () => serversGenerationRef.current === generation;
    setServersLoading(true);
    setServersError('');
    const call = { generation, done: Promise.resolve() };
    call.done = (async () => {
      try {
        const result = await callBackend<unknown>('GetServers');
        if (current()) setServers(Array.isArray(result) ? (result as ServerDTO[]) : []);
      } catch (err) {
        if (current()) setServersError(errorText(err, 'Не удалось получить список серверов'));
      } finally {
        if (serversCallRef.current === call) serversCallRef.current = null;
        if (current()) setServersLoading(false);
      }
    })();
    serversCallRef.current = call;
    return call.done;
  }, []);

  // Page start.
  useEffect(() => {
    totalsRef.current = initialTracker();
    setAllTime({ upload: 0, download: 0 });
    const stored = loadStoredSelection();
    setSelectionMode(stored.mode);
    setSelectedServerId(stored.serverId);

    const readBackendState = () => {
      callBackend('GetActivation').then((a) => setActivation(toActivation(a)), () => {});
      callBackend('GetSnapshot').then(
        (s) => {
          const next = toSnapshot(s);
          if (next) setSnapshot(next);
        },
        () => {},
      );
      callBackend<ServerSelectionDTO>('GetServerSelection').then(applySelectionRecord, () => {});
      followGuard();
    };
    readBackendState();
    callBackend('GetStartVpnWithSystem').then((v) => setStartVpnWithSystem(v === true), () => {});
    // Events sent while the stream was down are lost: read the state again.
    const offReopened = onStreamReopened(readBackendState);

    const offSnapshot = subscribe('vpn:snapshot', (payload) => {
      const next = toSnapshot(payload);
      if (!next) return;
      setSnapshot(next);
      if (next.state === 'error' && typeof next.statusText === 'string' && next.statusText !== '') {
        showToast(next.statusText);
      }
    });
    const offError = subscribe('vpn:error', (payload) => {
      showToast(typeof payload === 'string' && payload !== '' ? payload : 'Неожиданная ошибка');
    });
    const offReset = subscribe('vpn:reset', () => {
      setActivation({ ...INACTIVE });
      setSettingsOpen(false);
      setResetConfirmOpen(false);
      serversGenerationRef.current += 1;
      setServers([]);
      setServersLoading(false);
      setServersError('');
      setPending(null);
      // The service is back on automatic selection; the page mirrors it.
      setSelectionMode('auto');
      setSelectedServerId('');
      storeSelection('auto', '');
    });
    return () => {
      offSnapshot();
      offError();
      offReset();
      offReopened();
    };
  }, [applySelectionRecord, followGuard, setPending, setSnapshot, showToast]);

  // The server list follows the activation: at once, then every 18 seconds
  // while the page is visible; showing the page again reads it at once.
  useEffect(() => {
    if (!activation.active || !visible) return;
    void refreshServers();
    const timer = setInterval(() => void refreshServers(), SERVER_REFRESH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [activation.active, visible, refreshServers]);

  useEffect(() => {
    if (!settingsOpen) return;
    callBackend('GetStartVpnWithSystem').then((v) => setStartVpnWithSystem(v === true), () => {});
    callBackend('GetLivenessChecks').then(
      (v) => setLivenessChecks(typeof v === 'boolean' ? v : null),
      () => setLivenessChecks(null),
    );
    callBackend('GetTrafficBlocking').then(
      (v) => setTrafficBlocking(typeof v === 'boolean' ? v : null),
      () => setTrafficBlocking(null),
    );
    callBackend('GetAutoReconnect').then(
      (v) => setAutoReconnect(typeof v === 'boolean' ? v : null),
      () => setAutoReconnect(null),
    );
  }, [settingsOpen]);

  const activate = async (text: string) => {
    setBusy(true);
    try {
      const result = await callBackend('ActivateAccess', text.trim());
      setActivation(toActivation(result));
      setLinkText('');
      await refreshServers();
    } catch (err) {
      showToast(errorText(err, 'Ошибка импорта'));
    } finally {
      setBusy(false);
    }
  };

  const toggleConnection = async () => {
    setBusy(true);
    try {
      // A recovery under way is stopped like a connected tunnel, and so is a
      // block of the traffic after a loss: the user gets the network back.
      const state = snapshotRef.current.state;
      if (state === 'connected' || recoveringRef.current || trafficBlocked(guardHoldingRef.current, false, state)) {
        await callBackend('Disconnect');
      } else {
        await callBackend('Connect');
      }
    } catch (err) {
      showToast(errorText(err, 'Ошибка подключения'));
    } finally {
      setBusy(false);
    }
  };

  // The handlers the server panel gets keep their identity across snapshots,
  // so the once-a-second traffic update does not redraw the panel.
  const saveSelection = useCallback(async (mode: string, id: string) => {
    await callBackend('SetServerSelection', mode, id || '');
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
      if (snapshotRef.current.state === 'connected' && id !== selectedServerId) {
        setPending({ id, label: switchLabel(server) });
        return;
      }
      void applyManualSelection(id);
    },
    [applyManualSelection, selectedServerId, setPending],
  );

  const confirmSwitch = async (answer: 'Да' | 'Нет') => {
    const pending = pendingRef.current;
    if (!pending) return;
    setPending(null);
    if (answer !== 'Да') return;
    setBusy(true);
    try {
      await callBackend('Disconnect');
      await applyManualSelection(pending.id);
      await callBackend('Connect');
    } catch (err) {
      showToast(errorText(err, 'Ошибка переключения сервера'));
    } finally {
      setBusy(false);
    }
  };

  const chooseAuto = useCallback(async () => {
    try {
      await saveSelection('auto', '');
    } catch (err) {
      showToast(errorText(err, 'Ошибка авто-выбора'));
    }
  }, [saveSelection, showToast]);

  const openSettings = useCallback(() => setSettingsOpen(true), []);

  const autostart = useSwitchSetting('SetStartVpnWithSystem', setStartVpnWithSystem, showToast);
  const liveness = useSwitchSetting('SetLivenessChecks', setLivenessChecks, showToast);
  const blocking = useSwitchSetting('SetTrafficBlocking', setTrafficBlocking, showToast);
  const reconnect = useSwitchSetting('SetAutoReconnect', setAutoReconnect, showToast);

  const pasteKey = async () => {
    let text: string;
    try {
      if (typeof navigator === 'undefined' || !navigator.clipboard || typeof navigator.clipboard.readText !== 'function') {
        throw new Error('Clipboard API недоступен');
      }
      text = (await navigator.clipboard.readText()).trim();
    } catch (err) {
      showToast(errorText(err, 'Не удалось прочитать буфер'));
      return;
    }
    if (!text) {
      showToast('Буфер обмена пуст');
      return;
    }
    await activate(text);
  };

  const resetKey = async () => {
    setBusy(true);
    try {
      await callBackend('ResetKey');
      showToast('Конфигурация сброшена');
    } catch (err) {
      showToast(errorText(err, 'Ошибка сброса'));
    } finally {
      setBusy(false);
      setResetConfirmOpen(false);
      setSettingsOpen(false);
    }
  };

  const active = activeServerInfo(servers, selectedServerId, selectionMode, snapshot.state);

  let view;
  if (!activation.active) {
    view = <ActivationScreen linkText={linkText} busy={busy} onLinkTextChange={setLinkText} onActivate={activate} />;
  } else if (settingsOpen) {
    view = (
      <SettingsPage
        open={settingsOpen}
        busy={busy}
        onClose={() => setSettingsOpen(false)}
        onPasteKey={pasteKey}
        resetConfirmOpen={resetConfirmOpen}
        setResetConfirmOpen={setResetConfirmOpen}
        onReset={resetKey}
        startVpnWithSystem={startVpnWithSystem}
        onStartVpnWithSystemChange={autostart.save}
        startVpnWithSystemSaving={autostart.saving}
        livenessChecks={livenessChecks}
        onLivenessChecksChange={liveness.save}
        livenessChecksSaving={liveness.saving}
        trafficBlocking={trafficBlocking}
        onTrafficBlockingChange={blocking.save}
        trafficBlockingSaving={blocking.saving}
        autoReconnect={autoReconnect}
        onAutoReconnectChange={reconnect.save}
        autoReconnectSaving={reconnect.saving}
        deviceId={activation.deviceId}
      />
    );
  } else {
    view = (
      <div className="dashboard no-drag">
        <ConnectionHub
          snapshot={snapshot}
          inProgress={inProgress}
          recovering={recovering}
          blocked={blocked}
          userAction={busy}
          allTime={allTime}
          activeServerLabel={active.label}
          activeServerFlagIcon={active.flag}
          onToggle={toggleConnection}
        />
        <ServerPanel
          selectedId={selectedServerId}
          servers={servers}
          loading={serversLoading}
          error={serversError}
          onSelect={selectServer}
          onRefresh={refreshServers}
          onAutoConnect={chooseAuto}
          onOpenSettings={openSettings}
          settingsDisabled={inProgress}
        />
      </div>
    );
  }

  return (
    <div className="app-frame">
      {view}
      {activation.active ? <ServerSwitchDialog pending={pendingSwitch} busy={busy} onAnswer={confirmSwitch} /> : null}
      <Toast key={toast.seq} text={toast.text} />
    </div>
  );
}

// Saves one on/off setting through its binding: one save at a time, and the
// switch shows the new value only once it is saved.
function useSwitchSetting(binding: string, showSaved: (on: boolean) => void, showToast: (text: string) => void) {
  const savingRef = useRef(false);
  const [saving, setSaving] = useState(false);
  const save = useCallback(
    async (on: boolean) => {
      if (savingRef.current) return;
      savingRef.current = true;
      setSaving(true);
      try {
        await callBackend(binding, on);
        showSaved(on);
      } catch {
        showToast('Не удалось сохранить настройку');
      } finally {
        savingRef.current = false;
        setSaving(false);
      }
    },
    [binding, showSaved, showToast],
  );
  return { saving, save };
}

export default App;
