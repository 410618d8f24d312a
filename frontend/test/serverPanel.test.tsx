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
    await user.click(screen.getByRole('button', { name: 'Обновить' }));
    expect(screen.getByText('Обновляем список локаций...')).toBeInTheDocument();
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
    expect(screen.getByText('По этому запросу локации не найдены.')).toBeInTheDocument();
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
