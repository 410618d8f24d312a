import { describe, expect, it } from 'vitest';
import { errorText, formatBytes, stateLabel, stateTone, trafficBlocked } from '../src/lib/format';

describe('formatBytes', () => {
  it.each([
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1.0 КБ'],
    [1536, '1.5 КБ'],
    [1048575, '1024.0 КБ'],
    [1048576, '1.0 МБ'],
    [5 * 1048576 + 524288, '5.5 МБ'],
    [1073741823, '1024.0 МБ'],
    [1073741824, '1.0 ГБ'],
    [3 * 1073741824, '3.0 ГБ'],
  ])('%s bytes → %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([[undefined], [null], ['abc'], [NaN], [Infinity], [{}]])('treats %s as 0', (value) => {
    expect(formatBytes(value)).toBe('0 Б');
  });

  it('accepts numeric strings', () => {
    expect(formatBytes('2048')).toBe('2.0 КБ');
  });
});

describe('errorText', () => {
  it('uses a string failure as it is, even an empty one', () => {
    expect(errorText('vpn is not connected', 'fallback')).toBe('vpn is not connected');
    expect(errorText('', 'fallback')).toBe('');
  });

  it('uses a non-blank message', () => {
    expect(errorText(new Error('boom'), 'fallback')).toBe('boom');
    expect(errorText({ message: 'from object' }, 'fallback')).toBe('from object');
  });

  it.each([[new Error('')], [new Error('   ')], [{ message: 42 }], [null], [undefined], [7], [{}]])(
    'falls back for %s',
    (failure) => {
      expect(errorText(failure, 'Ошибка импорта')).toBe('Ошибка импорта');
    },
  );
});

describe('stateLabel', () => {
  it.each([
    ['connected', 'Подключено'],
    ['connecting', 'Выстраиваем туннель...'],
    ['disconnecting', 'Отключаем...'],
    ['error', 'Ошибка'],
    ['disconnected', 'Не подключено'],
    ['weird', 'Не подключено'],
    ['', 'Не подключено'],
  ])('%s → %s', (state, label) => {
    expect(stateLabel(state)).toBe(label);
  });

  it('names a recovery in any state the backend reports it in', () => {
    for (const state of ['error', 'connecting']) {
      expect(stateLabel(state, true)).toBe('Восстанавливаем соединение...');
      expect(stateTone(state, true)).toBe('progress');
    }
    expect(stateLabel('connecting', false)).toBe('Выстраиваем туннель...');
    expect(stateLabel('error', false)).toBe('Ошибка');
    expect(stateTone('error', false)).toBe('error');
  });

  it('says that traffic is blocked while the guard holds and the tunnel is down', () => {
    expect(stateLabel('error', true, true)).toBe('Восстанавливаем соединение... Трафик заблокирован до восстановления');
    expect(stateLabel('connecting', true, true)).toBe(
      'Восстанавливаем соединение... Трафик заблокирован до восстановления',
    );
    expect(stateLabel('error', false, true)).toBe(
      'Соединение потеряно. Трафик заблокирован, пока вы не подключитесь снова или не отключите VPN',
    );
    // The user's own connect, and a tunnel that is up, look as ever.
    expect(stateLabel('connecting', false, true)).toBe('Выстраиваем туннель...');
    expect(stateLabel('connected', false, true)).toBe('Подключено');
    // Blocked means: the guard holds, and the tunnel is down.
    expect(trafficBlocked(true, true, 'connecting')).toBe(true);
    expect(trafficBlocked(true, false, 'error')).toBe(true);
    expect(trafficBlocked(true, false, 'connecting')).toBe(false);
    expect(trafficBlocked(true, false, 'connected')).toBe(false);
    expect(trafficBlocked(false, true, 'error')).toBe(false);
  });
});
