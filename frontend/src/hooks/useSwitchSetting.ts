import { useCallback, useRef, useState } from 'react';

/**
 * Saves one on/off setting: one save at a time, and the switch shows the new
 * value (showSaved) only once it is saved.
 */
export function useSwitchSetting(
  store: (on: boolean) => Promise<void>,
  showSaved: (on: boolean) => void,
  showToast: (text: string) => void,
) {
  const savingRef = useRef(false);
  const [saving, setSaving] = useState(false);
  const save = useCallback(
    async (on: boolean) => {
      if (savingRef.current) return;
      savingRef.current = true;
      setSaving(true);
      try {
        await store(on);
        showSaved(on);
      } catch {
        showToast('Не удалось сохранить настройку');
      } finally {
        savingRef.current = false;
        setSaving(false);
      }
    },
    [store, showSaved, showToast],
  );
  return { saving, save };
}
