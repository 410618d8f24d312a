import { useEffect, useRef } from 'react';
import type { PendingSwitch } from '../types';

export interface ServerSwitchDialogProps {
  pending: PendingSwitch | null;
  busy: boolean;
  onAnswer: (answer: 'Да' | 'Нет') => void;
}

export function ServerSwitchDialog({ pending, busy, onAnswer }: ServerSwitchDialogProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const noRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (pending) noRef.current?.focus();
  }, [pending]);

  // Tab and Shift+Tab cycle through the dialog's buttons and never leave it,
  // also when focus was lost to the backdrop.
  useEffect(() => {
    if (!pending) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab') return;
      const dialog = dialogRef.current;
      if (!dialog) return;
      const stops = Array.from(dialog.querySelectorAll<HTMLElement>('button:not(:disabled)'));
      e.preventDefault();
      if (stops.length === 0) return;
      const at = stops.indexOf(document.activeElement as HTMLElement);
      let next: number;
      if (at < 0) next = e.shiftKey ? stops.length - 1 : 0;
      else next = (at + (e.shiftKey ? stops.length - 1 : 1)) % stops.length;
      stops[next].focus();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [pending]);

  if (!pending) return null;
  return (
    <div className="dialog-backdrop no-drag">
      <div
        ref={dialogRef}
        className="dialog panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby="switch-dialog-title"
        aria-describedby="switch-dialog-message"
        onKeyDown={(e) => {
          if (e.key === 'Escape' && !busy) onAnswer('Нет');
        }}
      >
        <h2 id="switch-dialog-title" className="dialog-title">
          Переключение сервера
        </h2>
        <p id="switch-dialog-message" className="dialog-message">
          Вы точно хотите переключиться на «{pending.label}»?
        </p>
        <p className="dialog-hint">Будет выполнено отключение и подключение к новому серверу.</p>
        <div className="dialog-actions">
          <button ref={noRef} type="button" className="button button--ghost" disabled={busy} onClick={() => onAnswer('Нет')}>
            Нет
          </button>
          <button type="button" className="button button--primary" disabled={busy} onClick={() => onAnswer('Да')}>
            Да
          </button>
        </div>
      </div>
    </div>
  );
}
