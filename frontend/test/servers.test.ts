import { describe, expect, it } from 'vitest';
import {
  activeServerInfo,
  bestServer,
  countryOptions,
  fastestServer,
  latencyText,
  pingAriaLabel,
  pingLevel,
  switchLabel,
  visibleServers,
} from '../src/lib/servers';
import type { ServerDTO } from '../src/types';
import { server } from './fakeHost';

const s = (id: string, fields: Record<string, unknown> = {}) => server(id, fields) as unknown as ServerDTO;
const ok = (ms: number) => ({ pingMs: ms, pingStatus: 'ok' });

describe('latency classes', () => {
  it.each([
    [0, 'good', 4, '#94d66f'],
    [50, 'good', 4, '#94d66f'],
    [50.4, 'good', 3, '#94d66f'],
    [60, 'good', 3, '#94d66f'],
    [60.2, 'mid', 3, '#c8cf76'],
    [61, 'mid', 3, '#c8cf76'],
    [100, 'mid', 3, '#c8cf76'],
    [101, 'mid', 2, '#c8cf76'],
    [140, 'mid', 2, '#c8cf76'],
    [141, 'bad', 2, '#eea04e'],
    [180, 'bad', 2, '#eea04e'],
    [181, 'bad', 1, '#eea04e'],
    [900, 'bad', 1, '#eea04e'],
  ])('%s ms → %s, %s bars', (ms, tone, bars, color) => {
    expect(pingLevel(s('a', ok(ms)))).toEqual({ tone, bars, color });
  });

  it.each([
    [{ pingMs: 40, pingStatus: 'error' }],
    [{ pingMs: 40, pingStatus: 'loading' }],
    [{ pingMs: null, pingStatus: 'ok' }],
    [{ pingMs: Infinity, pingStatus: 'ok' }],
    [{ pingMs: '40', pingStatus: 'ok' }],
  ])('not measured: %j', (fields) => {
    const srv = s('a', fields);
    expect(pingLevel(srv)).toEqual({ tone: 'muted', bars: 0, color: '#8d97b6' });
    expect(latencyText(srv)).toBe('--');
    expect(pingAriaLabel(srv)).toBe('Задержка неизвестна');
  });

  it('writes the rounded latency, never below 0', () => {
    expect(latencyText(s('a', ok(37.6)))).toBe('38 ms');
    expect(latencyText(s('a', ok(-3)))).toBe('0 ms');
    expect(pingAriaLabel(s('a', ok(61.4)))).toBe('Задержка 61 мс, уровень сигнала 3 из 4');
  });
});

describe('row order and filters', () => {
  const list = [
    s('u1', { name: 'Яблоко', available: false, ...ok(5) }),
    s('m2', { name: 'Бета', region: 'DE Frankfurt', ...ok(80) }),
    s('m1', { name: 'Альфа', region: 'FL Helsinki', ...ok(20) }),
    s('n1', { name: 'Вега', region: 'NL Amsterdam' }),
    s('u2', { name: 'Арбуз', region: 'DE Berlin', available: false }),
    s('m3', { name: 'Гамма', region: 'FL Espoo', ...ok(20) }),
  ];

  it('puts measured available servers first by latency, the rest by name', () => {
    expect(visibleServers(list, 'all', '').map((x) => x.id)).toEqual(['m1', 'm3', 'm2', 'u2', 'n1', 'u1']);
  });

  it('filters by country and by search over country and city', () => {
    expect(visibleServers(list, 'Германия', '').map((x) => x.id)).toEqual(['m2', 'u2']);
    expect(visibleServers(list, 'all', '  ESPOO ').map((x) => x.id)).toEqual(['m3']);
    expect(visibleServers(list, 'all', 'финляндия hel').map((x) => x.id)).toEqual(['m1']);
    expect(visibleServers(list, 'Германия', 'helsinki')).toEqual([]);
  });

  it('offers "all" first with the full count, then countries by Russian collation', () => {
    expect(countryOptions(list).map((o) => [o.value, o.label, o.count])).toEqual([
      ['all', 'Все страны', 6],
      ['Германия', 'Германия', 2],
      ['Неизвестно', 'Неизвестно', 1],
      ['Нидерланды', 'Нидерланды', 1],
      ['Финляндия', 'Финляндия', 2],
    ]);
    const fi = countryOptions(list).find((o) => o.value === 'Финляндия')!;
    expect(fi.flag).toMatch(/fi[^/]*\.png/);
  });
});

describe('fastest and best server', () => {
  it('fastest: the smallest measured latency among available servers, earlier on a tie', () => {
    const list = [
      s('a', { available: false, ...ok(1) }),
      s('b', ok(30)),
      s('c', ok(30)),
      s('d', { pingMs: 5, pingStatus: 'error' }),
    ];
    expect(fastestServer(list)?.id).toBe('b');
    expect(fastestServer([s('x')])).toBeNull();
  });

  it('best: measured before unmeasured, then latency, load and name', () => {
    expect(bestServer([s('slow', { load: 10 }), s('m', { load: 50, ...ok(80) })])?.id).toBe('m');
    expect(bestServer([s('b', { load: 50, ...ok(80) }), s('a', { load: 90, ...ok(40) })])?.id).toBe('a');
    expect(bestServer([s('a', { load: 30 }), s('b', { load: 10 })])?.id).toBe('b');
    expect(bestServer([s('b', { name: 'Бета' }), s('a', { name: 'альфа' })])?.id).toBe('a');
    expect(bestServer([s('x', { available: false, ...ok(1) })])).toBeNull();
  });
});

describe('active server label', () => {
  const list = [
    s('de1', { name: 'Frankfurt-1', region: 'DE Frankfurt', flag: ':de:', ...ok(30) }),
    s('fi1', { name: 'Helsinki', region: 'FI Helsinki', ...ok(50) }),
    s('x1', { name: 'Node', region: '', host: 'node.example' }),
    s('g1', { name: 'Germany', region: 'Germany', ...ok(90) }),
  ];

  it('shows the auto mark while not connected in auto mode', () => {
    expect(activeServerInfo(list, '', 'auto', 'disconnected')).toEqual({ label: '★ Авто-Выбор', flag: '' });
    expect(activeServerInfo(list, 'fi1', 'auto', 'connecting')).toEqual({ label: '★ Авто-Выбор', flag: '' });
  });

  it('shows the best server when connected in auto mode', () => {
    const info = activeServerInfo(list, '', 'auto', 'connected');
    expect(info.label).toBe('Германия (Frankfurt)');
    expect(info.flag).toMatch(/de[^/]*\.png/);
  });

  it('shows the selected server in manual mode whatever the state', () => {
    expect(activeServerInfo(list, 'fi1', 'manual', 'disconnected').label).toBe('Финляндия (Helsinki)');
    expect(activeServerInfo(list, 'x1', 'manual', 'connected')).toEqual({ label: 'Сервер (Node)', flag: '' });
  });

  it('shows the country alone when the second part repeats it', () => {
    expect(activeServerInfo(list, 'g1', 'manual', 'connected').label).toBe('Германия (Germany)');
    const same = [s('r', { name: 'германия', region: '' , flag: 'de'})];
    expect(activeServerInfo(same, 'r', 'manual', 'connected').label).toBe('Германия');
  });

  it.each([
    [{ name: 'ams-1', region: 'NLD Amsterdam' }, 'Нидерланды (Amsterdam)', 'nl'],
    [{ name: '🇩🇪 Германия | Франкфурт', region: '', flag: 'de' }, 'Германия (Германия | Франкфурт)', 'de'],
    [{ name: 'Kyiv-1', region: 'Ukraine Kyiv' }, 'Ukraine Kyiv (Kyiv-1)', ''],
  ])('labels %j as %s', (fields, label, flag) => {
    const info = activeServerInfo([s('v', fields)], 'v', 'manual', 'connected');
    expect(info.label).toBe(label);
    if (flag) expect(info.flag).toMatch(new RegExp(`${flag}[^/]*\\.png`));
    else expect(info.flag).toBe('');
  });

  it('is empty without a shown server in manual mode', () => {
    expect(activeServerInfo(list, 'gone', 'manual', 'connected')).toEqual({ label: '', flag: '' });
  });
});

describe('switch label', () => {
  it.each([
    [{ region: 'DE Frankfurt', name: 'n' }, 'Frankfurt'],
    [{ region: '', name: '  NL Amsterdam ' }, 'Amsterdam'],
    [{ region: '', name: '', host: 'h.example' }, 'h.example'],
    [{ region: '', name: '', host: '' }, 'id1'],
    [{ region: '🇩🇪 DE Frankfurt', name: 'n' }, 'Frankfurt'],
    [{ region: '', name: '🇫🇷 Paris 🇫🇷' }, 'Paris'],
    [{ region: 'FRA Paris', name: 'n' }, 'Paris'],
  ])('%j → %s', (fields, label) => {
    expect(switchLabel(s('id1', fields))).toBe(label);
  });
});
