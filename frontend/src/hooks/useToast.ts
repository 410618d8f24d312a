import { useCallback, useEffect, useState } from 'react';
import { events } from '../api';

export const TOAST_DURATION_MS = 3200;

export interface ToastState {
  text: string;
  // Counts every showing, so the same text shown again starts its delay anew.
  seq: number;
}

/**
 * The one toast: the newest text wins and each disappears 3.2 s after it was
 * shown. Every "vpn:error" event is shown in it.
 */
export function useToast() {
  const [toast, setToast] = useState<ToastState>({ text: '', seq: 0 });

  const showToast = useCallback((text: string) => {
    setToast((prev) => ({ text, seq: prev.seq + 1 }));
  }, []);

  useEffect(() => {
    if (!toast.text) return;
    const timer = setTimeout(() => setToast((prev) => ({ ...prev, text: '' })), TOAST_DURATION_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  useEffect(() => events.onError(showToast), [showToast]);

  return { toast, showToast };
}
