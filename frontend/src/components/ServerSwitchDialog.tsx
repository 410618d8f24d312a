import { useEffect, useRef } from 'react';
import type { PendingSwitch } from '../types';

export interface ServerSwitchDialogProps {
  pending: PendingSwitch | null;
  busy: boolean;
  onAnswer: (answer: 'Да' | 'Нет') => void;
}

export function ServerSwitchDialog({ pending, busy, onAnswer }: ServerSwitchDialogProps) {
  const noRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (pending) noRef.current?.focus();
  }, [pending]);
  if (!pending) return null;
  return (
    <div className="dialog-backdrop no-drag">
      <div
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
