import { useCallback, useEffect, useState } from 'react';
import { api, events, INACTIVE } from '../api';
import { errorText } from '../lib/format';
import type { ActivationDTO } from '../types';

/**
 * The activation, which alone decides between the activation screen and the
 * main view: read at start, replaced by a successful activation, cleared by
 * "vpn:reset".
 */
export function useActivation(
  showToast: (text: string) => void,
  whileBusy: (action: () => Promise<void>) => Promise<void>,
) {
  const [activation, setActivation] = useState<ActivationDTO>(INACTIVE);
  const [linkText, setLinkText] = useState('');

  useEffect(() => {
    const read = () => {
      api.getActivation().then(setActivation, () => {});
    };
    read();
    const offReopened = events.onReopened(read);
    const offReset = events.onReset(() => setActivation({ ...INACTIVE }));
    return () => {
      offReset();
      offReopened();
    };
  }, []);

  /** Activates `text` (trimmed), then waits for `afterwards` (the server list). */
  const activate = useCallback(
    (text: string, afterwards: () => Promise<void>) =>
      whileBusy(async () => {
        try {
          setActivation(await api.activateAccess(text.trim()));
          setLinkText('');
          await afterwards();
        } catch (err) {
          showToast(errorText(err, 'Ошибка импорта'));
        }
      }),
    [showToast, whileBusy],
  );

  return { activation, linkText, setLinkText, activate };
}
