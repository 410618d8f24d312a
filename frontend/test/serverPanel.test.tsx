import { act, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { PingBars } from '../src/components/PingBars';
import type { ServerDTO } from '../src/types';
import { deferred } from './fakeHost';
import { ACTIVE, renderApp, renderDashboard, server, snapshot } from './renderApp';

const rows = () =>
  within(screen.getByRole('list')).getAllByRole('button').map((b) => b.querySelector('.location-city')!.textContent);

const filterButton = () => screen.getByRole('button', { name: /^Фильтр по странам: / });

describe('PingBars', () => {
  it.each([
    [50, 4, '#94d66f'],
    [60, 3, '#94d66f'],
    [61, 3, '#c8cf76'],
    [141, 2, '#eea04e'],
    [181, 1, '#eea04e'],
  ])('%s ms lights %s bars in %s', (ms, lit, color) => {
    const srv = server('a', { pingMs: ms, pingStatus: 'ok' }) as unknown as ServerDTO;
    render(<PingBars server={srv} title={`${ms} ms`} />);
    const bars = screen.getByRole('img');
    expect(bars).toHaveClass('ping-bars');
    expect(bars).toHaveAttribute('title', `${ms} ms`);
    expect(bars).toHaveAccessibleName(`Задержка ${ms} мс, уровень сигнала ${lit} из 4`);
    const spans = Array.from(bars.children) as HTMLElement[];
    expect(spans.map((s) => s.style.height)).toEqual(['6px', '8px', '10px', '12px']);
    const litSpans = spans.filter((s) => s.classList.contains('ping-bar--lit'));
    expect(litSpans).toHaveLength(lit);
    expect(spans.slice(0, lit)).toEqual(litSpans);
    for (const s of litSpans) expect(s.style.backgroundColor).toBe(hexToRgb(color));
  });

  it('lights nothing without a measurement', () => {
    const srv = server('a', { pingMs: 12, pingStatus: 'error' }) as unknown as ServerDTO;
    render(<PingBars server={srv} title="--" />);
    const bars = screen.getByRole('img');
    expect(bars).toHaveAccessibleName('Задержка неизвестна');
    expect(bars.querySelectorAll('.ping-bar--lit')).toHaveLength(0);
  });
});

function hexToRgb(hex: string) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
}

describe('server panel', () => {
  it('lists servers fastest first with flags, cities and latency tooltips', async () => {
    await renderDashboard();
    expect(screen.getByRole('heading', { name: 'Все серверы' })).toBeInTheDocument();
    expect(screen.getByText('Все локации')).toBeInTheDocument();
    expect(rows()).toEqual(['Frankfurt', 'Helsinki', 'Amsterdam', 'Berlin', 'New York', 'Stockholm']);
    const first = within(screen.getByRole('list')).getAllByRole('button')[0];
    expect(first.querySelector('img')).toHaveAttribute('alt', 'Германия');
    expect(within(first).getByRole('img', { name: /Задержка 42 мс/ })).toHaveAttribute('title', '42 ms');
    const usRow = screen.getByText('New York').closest('button')!;
    expect(within(usRow).getByRole('img', { name: 'Задержка неизвестна' })).toHaveAttribute('title', '--');
    const seRow = screen.getByText('Stockholm').closest('button')!;
    expect(seRow).toBeDisabled();
  });

  it('shows the fastest latency on the auto row', async () => {
    await renderDashboard();
    const auto = screen.getByRole('button', { name: /Авто-выбор/ });
    expect(within(auto).getByTitle('Минимальный пинг среди всех серверов')).toBeInTheDocument();
    expect(within(auto).getByRole('img')).toHaveAttribute('title', '42 ms');
  });

  it('shows "Пинг недоступен" on the auto row without any measurement', async () => {
    await renderDashboard({ GetServers: () => [server('a'), server('b', { pingStatus: 'error' })] });
    const auto = screen.getByRole('button', { name: /Авто-выбор/ });
    expect(within(auto).getByRole('img')).toHaveAttribute('title', 'Пинг недоступен');
  });

  it('filters by country with counts that ignore the search', async () => {
    const user = userEvent.setup();
    await renderDashboard();
    await user.type(screen.getByPlaceholderText('Поиск'), 'berlin');
    expect(rows()).toEqual(['Berlin']);
    expect(filterButton()).toHaveAttribute('title', 'Фильтр по странам: Все страны');
    await user.click(filterButton());
    const menu = screen.getByRole('menu', { name: 'Фильтр по странам' });
    const options = within(menu)
      .getAllByRole('menuitemradio')
      .map((o) => [o.querySelector('.filter-label')!.textContent, o.querySelector('.filter-count')!.textContent]);
    expect(options).toEqual([
      ['Все страны', '6'],
      ['Германия', '2'],
      ['Нидерланды', '1'],
      ['США', '1'],
      ['Финляндия', '1'],
      ['Швеция', '1'],
    ]);
    expect(within(menu).getByRole('menuitemradio', { name: /Все страны/ })).toHaveAttribute('aria-checked', 'true');

    await user.click(within(menu).getByRole('menuitemradio', { name: /Германия/ }));
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
    expect(filterButton()).toHaveAttribute('title', 'Фильтр по странам: Германия');
    expect(filterButton()).toHaveClass('icon-button--active');
    expect(filterButton().querySelector('img')).not.toBeNull();
    expect(rows()).toEqual(['Berlin']);
    await user.clear(screen.getByPlaceholderText('Поиск'));
    expect(rows()).toEqual(['Frankfurt', 'Berlin']);
    await user.type(screen.getByPlaceholderText('Поиск'), 'helsinki');
    expect(screen.getByText('По этому запросу локации не найдены.')).toBeInTheDocument();
  });

  it('closes the filter menu with Escape and with a press outside', async () => {
    const user = userEvent.setup();
    await renderDashboard();
    await user.click(filterButton());
    expect(screen.getByRole('menu')).toBeInTheDocument();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
    expect(filterButton()).toHaveFocus();
    await user.click(filterButton());
    fireEvent.mouseDown(screen.getByRole('menu'));
    expect(screen.getByRole('menu')).toBeInTheDocument();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
    await user.click(filterButton());
    await user.click(filterButton());
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
  });

  it('picks a filter from the keyboard', async () => {
    const user = userEvent.setup();
    await renderDashboard();
    filterButton().focus();
    await user.keyboard('{Enter}');
    expect(screen.getByRole('menuitemradio', { name: /Все страны/ })).toHaveFocus();
    await user.keyboard('{ArrowDown}{ArrowDown}{ArrowUp}{Enter}');
    expect(filterButton()).toHaveAttribute('title', 'Фильтр по странам: Германия');
  });

  it('shows the loading line and disables the tools while the list loads', async () => {
    const user = userEvent.setup();
    const pending = deferred();
    let calls = 0;
    await renderDashboard({ GetServers: () => (++calls === 1 ? [] : pending.promise) });
    // the line takes a place that is always there: no element is added above the list
    const layout = () => Array.from(document.querySelector('.server-card')!.children).map((e) => e.className);
    const before = layout();
    await user.click(screen.getByRole('button', { name: 'Обновить' }));
    expect(screen.getByText('Обновляем список локаций...')).toBeInTheDocument();
    expect(layout()).toEqual(before);
    expect(screen.getByRole('button', { name: 'Обновить' })).toBeDisabled();
    expect(filterButton()).toBeDisabled();
    expect(screen.getByRole('button', { name: /Авто-выбор/ })).toBeDisabled();
    expect(screen.queryByText('По этому запросу локации не найдены.')).not.toBeInTheDocument();
    await act(async () => pending.resolve([server('a', { region: 'AT Vienna' })]));
    expect(screen.queryByText('Обновляем список локаций...')).not.toBeInTheDocument();
    expect(rows()).toEqual(['Vienna']);
  });

  it('keeps the old list and offers a retry when the refresh fails', async () => {
    const user = userEvent.setup();
    let fail = false;
    const { host } = await renderDashboard({
      GetServers: () => {
        if (fail) throw new Error('servers list is unavailable for this environment');
        return [server('a', { region: 'DE Munich' })];
      },
    });
    expect(rows()).toEqual(['Munich']);
    fail = true;
    await user.click(screen.getByRole('button', { name: 'Обновить' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('servers list is unavailable for this environment');
    expect(rows()).toEqual(['Munich']);
    fail = false;
    await user.click(screen.getByRole('button', { name: 'Повторить' }));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(host.callsOf('GetServers')).toHaveLength(3);
  });

  it('falls back to "Не удалось получить список серверов"', async () => {
    await renderDashboard({
      GetServers: () => {
        throw new Error('');
      },
    });
    expect(await screen.findByRole('alert')).toHaveTextContent('Не удалось получить список серверов');
  });

  it('treats a non-list answer as an empty list', async () => {
    await renderDashboard({ GetServers: () => null });
    expect(within(screen.getByRole('list')).queryAllByRole('button')).toHaveLength(0);
    expect(screen.getByText('Список локаций пуст.')).toBeInTheDocument();
  });

  it.each([
    ['an empty list without search text', [], '', 'Список локаций пуст.'],
    ['an empty list with search text', [], 'berlin', 'По этому запросу локации не найдены.'],
    ['a search that hides every row', null, 'tokyo', 'По этому запросу локации не найдены.'],
    ['blank search text on an empty list', [], '   ', 'Список локаций пуст.'],
  ])('says why nothing is listed: %s', async (_case, list, search, text) => {
    const user = userEvent.setup();
    await renderDashboard(list ? { GetServers: () => list } : {});
    if (search) await user.type(screen.getByPlaceholderText('Поиск'), search);
    const empty = ['Список локаций пуст.', 'По этому запросу локации не найдены.'];
    expect(empty.filter((t) => screen.queryByText(t))).toEqual([text]);
  });

  it('offers the full text of every cut-off name as a tooltip', async () => {
    const long = 'Санкт-Петербург Северо-Западный федеральный округ узел 12';
    const user = userEvent.setup();
    await renderDashboard({ GetServers: () => [server('ru', { region: `FI ${long}`, pingMs: 30, pingStatus: 'ok' })] });
    const row = screen.getByText(long).closest('button')!;
    expect(row.querySelector('.location-city')).toHaveAttribute('title', long);
    expect(row.querySelector('.location-country')).toHaveAttribute('title', 'Финляндия');
    await user.click(row);
    const footer = screen.getByTestId('active-server').querySelector('.hub-footer-label');
    expect(footer).toHaveAttribute('title', `Финляндия (${long})`);
    await user.click(filterButton());
    const option = screen.getByRole('menuitemradio', { name: /Финляндия/ });
    expect(option.querySelector('.filter-label')).toHaveAttribute('title', 'Финляндия');
  });

  it('drops flag emoji from shown names but keeps the server as it came', async () => {
    const user = userEvent.setup();
    const { host } = await renderDashboard({
      GetServers: () => [server('de-1', { name: '🇩🇪 Германия | Франкфурт', flag: 'de', pingMs: 30, pingStatus: 'ok' })],
    });
    const row = within(screen.getByRole('list')).getByRole('button');
    expect(row).toHaveTextContent('Германия | Франкфурт');
    expect(row.textContent).not.toMatch(/[\u{1F1E6}-\u{1F1FF}]/u);
    await user.click(row);
    expect(host.callsOf('SetServerSelection')).toEqual([{ method: 'SetServerSelection', args: ['manual', 'de-1'] }]);
    expect(screen.getByTestId('active-server')).toHaveTextContent('Германия (Германия | Франкфурт)');
    expect(screen.getByTestId('active-server').textContent).not.toMatch(/[\u{1F1E6}-\u{1F1FF}]/u);
  });

  it('counts only whole-word country names under a country', async () => {
    const user = userEvent.setup();
    await renderDashboard({
      GetServers: () => [
        server('a', { name: 'Kyiv-1', region: 'Ukraine Kyiv' }),
        server('b', { name: 'Fukuoka-1', region: '' }),
        server('c', { name: 'London', region: 'UK London' }),
        server('d', { name: 'Amsterdam', region: 'NLD Amsterdam' }),
      ],
    });
    await user.click(filterButton());
    const labels = within(screen.getByRole('menu'))
      .getAllByRole('menuitemradio')
      .map((o) => [o.querySelector('.filter-label')!.textContent, o.querySelector('.filter-count')!.textContent]);
    expect(labels).toEqual([
      ['Все страны', '4'],
      ['Великобритания', '1'],
      ['Неизвестно', '1'],
      ['Нидерланды', '1'],
      ['Ukraine Kyiv', '1'],
    ]);
  });
});

describe('selection', () => {
  it('stores a manual choice while not connected, without a dialog or reconnect', async () => {
    const user = userEvent.setup();
    const { host } = await renderDashboard();
    await user.click(screen.getByText('Helsinki').closest('button')!);
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(host.callsOf('SetServerSelection')).toEqual([{ method: 'SetServerSelection', args: ['manual', 'fi-hel'] }]);
    expect(host.callsOf('Connect')).toHaveLength(0);
    expect(host.callsOf('Disconnect')).toHaveLength(0);
    expect(JSON.parse(localStorage.getItem('quarlo.server.selection.v1')!)).toEqual({
      mode: 'manual',
      serverId: 'fi-hel',
    });
    expect(screen.getByText('Helsinki').closest('button')).toHaveClass('location-row--selected');
    expect(screen.getByTestId('active-server')).toHaveTextContent('Финляндия (Helsinki)');
  });

  it('keeps the previous choice and toasts when storing fails', async () => {
    const user = userEvent.setup();
    await renderDashboard({
      SetServerSelection: () => {
        throw new Error('');
      },
    });
    await user.click(screen.getByText('Helsinki').closest('button')!);
    expect(await screen.findByRole('status')).toHaveTextContent('Не удалось применить сервер');
    expect(localStorage.getItem('quarlo.server.selection.v1')).toBeNull();
    expect(screen.getByText('Helsinki').closest('button')).not.toHaveClass('location-row--selected');
  });

  it('chooses auto without touching the connection', async () => {
    const user = userEvent.setup();
    const { host } = await renderDashboard({
      GetServerSelection: () => ({ mode: 'manual', serverId: 'nl-ams' }),
    });
    host.emit('vpn:snapshot', snapshot('connected'));
    expect(screen.getByTestId('active-server')).toHaveTextContent('Нидерланды (Amsterdam)');
    await user.click(screen.getByRole('button', { name: /Авто-выбор/ }));
    expect(host.callsOf('SetServerSelection')).toEqual([{ method: 'SetServerSelection', args: ['auto', ''] }]);
    expect(host.callsOf('Connect')).toHaveLength(0);
    expect(host.callsOf('Disconnect')).toHaveLength(0);
    expect(JSON.parse(localStorage.getItem('quarlo.server.selection.v1')!)).toEqual({ mode: 'auto', serverId: '' });
    expect(screen.getByTestId('active-server')).toHaveTextContent('Германия (Frankfurt)');
  });

  it('toasts a failing auto choice', async () => {
    const user = userEvent.setup();
    await renderDashboard({
      SetServerSelection: () => {
        throw new Error('invalid server mode');
      },
    });
    await user.click(screen.getByRole('button', { name: /Авто-выбор/ }));
    expect(await screen.findByRole('status')).toHaveTextContent('invalid server mode');
  });

  it('goes back to automatic selection on a key reset', async () => {
    const user = userEvent.setup();
    localStorage.setItem('quarlo.server.selection.v1', JSON.stringify({ mode: 'manual', serverId: 'nl-ams' }));
    const { host } = await renderDashboard({ GetServerSelection: () => ({ mode: 'manual', serverId: 'nl-ams' }) });
    host.emit('vpn:snapshot', snapshot('connected'));
    // a switch question left open when the key goes away does not come back later
    await user.click(screen.getByText('Helsinki').closest('button')!);
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    host.emit('vpn:reset');
    host.emit('vpn:snapshot', snapshot('disconnected'));
    expect(JSON.parse(localStorage.getItem('quarlo.server.selection.v1')!)).toEqual({ mode: 'auto', serverId: '' });
    await user.type(document.getElementById('activation-url')!, 'link');
    await user.click(screen.getByRole('button', { name: 'Импортировать и активировать' }));
    await screen.findByText('Amsterdam');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(document.querySelector('.location-row--selected')).toBeNull();
    expect(screen.getByRole('button', { name: /Авто-выбор/ })).toHaveClass('auto-row--selected');
    expect(screen.getByTestId('active-server')).toHaveTextContent('★ Авто-Выбор');
    host.emit('vpn:snapshot', snapshot('connected'));
    expect(screen.getByTestId('active-server')).toHaveTextContent('Германия (Frankfurt)');
  });

  it('restores the stored choice first, then takes the backend one', async () => {
    localStorage.setItem('quarlo.server.selection.v1', JSON.stringify({ mode: 'manual', serverId: 'de-ber' }));
    const pending = deferred();
    await renderApp({
      GetActivation: () => ACTIVE,
      GetServers: () => [server('de-ber', { region: 'DE Berlin' }), server('nl-ams', { region: 'NL Amsterdam' })],
      GetServerSelection: () => pending.promise,
    });
    expect(screen.getByText('Berlin').closest('button')).toHaveClass('location-row--selected');
    await act(async () => pending.resolve({ mode: 'manual', serverId: 'nl-ams' }));
    expect(screen.getByText('Amsterdam').closest('button')).toHaveClass('location-row--selected');
    expect(screen.getByText('Berlin').closest('button')).not.toHaveClass('location-row--selected');
  });
});
