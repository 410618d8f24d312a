import { useCallback, useState } from 'react';

/** The flag of an action the user started; it disables the controls that read it, it is no lock. */
export function useBusy() {
  const [busy, setBusy] = useState(false);
  const whileBusy = useCallback(async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, whileBusy };
}
