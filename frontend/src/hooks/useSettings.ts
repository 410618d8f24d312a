import { useCallback, useEffect, useState } from 'react';
import { api, events } from '../api';
import { errorText } from '../lib/format';
import { useSwitchSetting } from './useSwitchSetting';

interface SettingsDeps {
  showToast: (text: string) => void;
  whileBusy: (action: () => Promise<void>) => Promise<void>;
  /** Activates a pasted link (and refreshes the servers). */
  activate: (text: string) => Promise<void>;
}

/** The settings page: whether it is open, its switches, pasting a key and resetting it. */
export function useSettings({ showToast, whileBusy, activate }: SettingsDeps) {
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [resetConfirmOpen, setResetConfirmOpen] = useState(false);
  const [startVpnWithSystem, setStartVpnWithSystem] = useState(false);
  // null while the backend has not said (or cannot say) how a switch stands.
  const [livenessChecks, setLivenessChecks] = useState<boolean | null>(null);
  const [trafficBlocking, setTrafficBlocking] = useState<boolean | null>(null);
  const [autoReconnect, setAutoReconnect] = useState<boolean | null>(null);

  useEffect(() => {
    api.getStartVpnWithSystem().then(setStartVpnWithSystem, () => {});
    return events.onReset(() => {
      setSettingsOpen(false);
      setResetConfirmOpen(false);
    });
  }, []);

  useEffect(() => {
    if (!settingsOpen) return;
    api.getStartVpnWithSystem().then(setStartVpnWithSystem, () => {});
    api.getLivenessChecks().then(setLivenessChecks, () => setLivenessChecks(null));
    api.getTrafficBlocking().then(setTrafficBlocking, () => setTrafficBlocking(null));
    api.getAutoReconnect().then(setAutoReconnect, () => setAutoReconnect(null));
  }, [settingsOpen]);

  const autostart = useSwitchSetting(api.setStartVpnWithSystem, setStartVpnWithSystem, showToast);
  const liveness = useSwitchSetting(api.setLivenessChecks, setLivenessChecks, showToast);
  const blocking = useSwitchSetting(api.setTrafficBlocking, setTrafficBlocking, showToast);
  const reconnect = useSwitchSetting(api.setAutoReconnect, setAutoReconnect, showToast);

  // Keeps its identity, so the server panel is not redrawn for it.
  const openSettings = useCallback(() => setSettingsOpen(true), []);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);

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
    try {
      await whileBusy(async () => {
        try {
          await api.resetKey();
          showToast('Конфигурация сброшена');
        } catch (err) {
          showToast(errorText(err, 'Ошибка сброса'));
        }
      });
    } finally {
      setResetConfirmOpen(false);
      setSettingsOpen(false);
    }
  };

  return {
    settingsOpen,
    openSettings,
    closeSettings,
    resetConfirmOpen,
    setResetConfirmOpen,
    startVpnWithSystem,
    livenessChecks,
    trafficBlocking,
    autoReconnect,
    autostart,
    liveness,
    blocking,
    reconnect,
    pasteKey,
    resetKey,
  };
}
