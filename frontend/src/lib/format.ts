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

/** The label while the backend brings a lost tunnel back by itself (the snapshot's recovering flag). */
export const RECOVERING_STATUS = 'Восстанавливаем соединение...';

/** The same while the network guard blocks all traffic outside the tunnel (GetNetworkGuard). */
export const RECOVERING_BLOCKED_STATUS = 'Восстанавливаем соединение... Трафик заблокирован до восстановления';
/** A loss that nothing brings back by itself while the guard holds: the user connects again or disconnects. */
export const LOST_BLOCKED_STATUS =
  'Соединение потеряно. Трафик заблокирован, пока вы не подключитесь снова или не отключите VPN';

/**
 * Whether the page says that traffic is blocked: the guard holds while a lost
 * tunnel is being brought back, or in "error" (not while the user's own
 * connect runs).
 */
export function trafficBlocked(guardHolding: boolean, recovering: boolean, state: string): boolean {
  return guardHolding && (recovering || state === 'error');
}

/** States in which the backend may be bringing a lost tunnel back: only there does the page believe the snapshot's recovering flag. */
export function mayBeRecovering(state: string): boolean {
  return state === 'error' || state === 'connecting';
}

export function stateLabel(state: string, recovering = false, blocked = false): string {
  if (recovering) return blocked ? RECOVERING_BLOCKED_STATUS : RECOVERING_STATUS;
  if (blocked && state === 'error') return LOST_BLOCKED_STATUS;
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
export function stateTone(state: string, recovering = false): 'connected' | 'progress' | 'error' | 'idle' {
  if (recovering) return 'progress';
  if (state === 'connected') return 'connected';
  if (state === 'connecting' || state === 'disconnecting') return 'progress';
  if (state === 'error') return 'error';
  return 'idle';
}

export { toNumber };
