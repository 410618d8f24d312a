// Small text helpers shared by every screen.

function toNumber(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(n) ? n : 0;
}

export function formatBytes(value: unknown): string {
  const n = typeof value === 'string' && value.trim() === '' ? 0 : toNumber(value);
  if (n < 1024) return `${n} Б`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} КБ`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1048576).toFixed(1)} МБ`;
  return `${(n / 1073741824).toFixed(1)} ГБ`;
}

/** The text to show for a failure: the backend sends plain strings, everything else may carry a message. */
export function errorText(err: unknown, fallback: string): string {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && 'message' in err) {
    const message = (err as { message: unknown }).message;
    if (typeof message === 'string' && message.trim() !== '') return message;
  }
  return fallback;
}

/** The backend's status while it brings a lost tunnel back by itself (state "connecting"). */
export const RECOVERING_STATUS = 'Восстанавливаем соединение...';

/** Whether the backend is bringing a lost tunnel back: busy, yet the user may stop it. */
export function isRecovering(snapshot: { state: string; statusText?: unknown }): boolean {
  return snapshot.state === 'connecting' && snapshot.statusText === RECOVERING_STATUS;
}

export function stateLabel(state: string, statusText?: unknown): string {
  if (isRecovering({ state, statusText })) return RECOVERING_STATUS;
  switch (state) {
    case 'connected':
      return 'Подключено';
    case 'connecting':
      return 'Выстраиваем туннель...';
    case 'disconnecting':
      return 'Отключаем...';
    case 'error':
      return 'Ошибка';
    default:
      return 'Не подключено';
  }
}

/** CSS modifier of the state label colour. */
export function stateTone(state: string): 'connected' | 'progress' | 'error' | 'idle' {
  if (state === 'connected') return 'connected';
  if (state === 'connecting' || state === 'disconnecting') return 'progress';
  if (state === 'error') return 'error';
  return 'idle';
}

export { toNumber };
