import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { deferred } from './fakeHost';
import { renderDashboard, snapshot } from './renderApp';

async function connectedDashboard(overrides = {}) {
  const result = await renderDashboard({ GetServerSelection: () => ({ mode: 'manual', serverId: 'de-fra' }), ...overrides });
  result.host.emit('vpn:snapshot', snapshot('connected'));
  return result;
}

const rowOf = (city: string) => screen.getByText(city).closest('button')!;

describe('server switch while connected', () => {
  it('asks first; "Нет" changes nothing', async () => {
    const user = userEvent.setup();
    const { host } = await connectedDashboard();
    await user.click(rowOf('Helsinki'));
    const dialog = screen.getByRole('dialog', { name: 'Переключение сервера' });
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    expect(within(dialog).getByText('Вы точно хотите переключиться на «Helsinki»?')).toBeInTheDocument();
    expect(within(dialog).getByText('Будет выполнено отключение и подключение к новому серверу.')).toBeInTheDocument();
    await user.click(within(dialog).getByRole('button', { name: 'Нет' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(host.callsOf('SetServerSelection')).toHaveLength(0);
    expect(host.callsOf('Disconnect')).toHaveLength(0);
    expect(host.callsOf('Connect')).toHaveLength(0);
    expect(rowOf('Frankfurt')).toHaveClass('location-row--selected');
  });

  it('keeps keyboard focus inside the dialog', async () => {
    const user = userEvent.setup();
    await connectedDashboard();
    await user.click(rowOf('Helsinki'));
    const dialog = screen.getByRole('dialog');
    const no = within(dialog).getByRole('button', { name: 'Нет' });
    const yes = within(dialog).getByRole('button', { name: 'Да' });
    expect(no).toHaveFocus();
    await user.tab();
    expect(yes).toHaveFocus();
    await user.tab();
    expect(no).toHaveFocus();
    await user.tab({ shift: true });
    expect(yes).toHaveFocus();
    // focus that went elsewhere (a click on the backdrop) is pulled back on the next Tab
    (document.activeElement as HTMLElement).blur();
    await user.tab();
    expect(dialog).toContainElement(document.activeElement as HTMLElement);
  });

  it('Escape answers "Нет"', async () => {
    const user = userEvent.setup();
    const { host } = await connectedDashboard();
    await user.click(rowOf('Helsinki'));
    expect(within(screen.getByRole('dialog')).getByRole('button', { name: 'Нет' })).toHaveFocus();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(host.calls.filter((c) => ['Disconnect', 'Connect', 'SetServerSelection'].includes(c.method))).toEqual([]);
  });

  it('"Да" disconnects, stores the manual choice and connects, in that order', async () => {
    const user = userEvent.setup();
    const disconnect = deferred();
    const { host } = await connectedDashboard({ Disconnect: () => disconnect.promise });
    await user.click(rowOf('Amsterdam'));
    await user.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Да' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    // busy while the switch runs
    expect(screen.getByRole('button', { name: /VPN$/ })).toBeDisabled();
    await act(async () => disconnect.resolve(null));
    await screen.findByText('Amsterdam');
    await act(async () => {});
    const order = host.calls
      .filter((c) => ['Disconnect', 'Connect', 'SetServerSelection'].includes(c.method))
      .map((c) => [c.method, ...c.args]);
    expect(order).toEqual([['Disconnect'], ['SetServerSelection', 'manual', 'nl-ams'], ['Connect']]);
    expect(rowOf('Amsterdam')).toHaveClass('location-row--selected');
    expect(JSON.parse(localStorage.getItem('quarlo.server.selection.v1')!)).toEqual({
      mode: 'manual',
      serverId: 'nl-ams',
    });
    expect(screen.getByRole('button', { name: /VPN$/ })).toBeEnabled();
  });

  it('skips the rest and toasts when disconnecting fails', async () => {
    const user = userEvent.setup();
    const { host } = await connectedDashboard({
      Disconnect: () => {
        throw new Error('');
      },
    });
    await user.click(rowOf('Amsterdam'));
    await user.click(screen.getByRole('button', { name: 'Да' }));
    expect(await screen.findByRole('status')).toHaveTextContent('Ошибка переключения сервера');
    expect(host.callsOf('SetServerSelection')).toHaveLength(0);
    expect(host.callsOf('Connect')).toHaveLength(0);
  });

  it('shows the connect failure text', async () => {
    const user = userEvent.setup();
    await connectedDashboard({
      Connect: () => {
        throw new Error('selected server is unavailable');
      },
    });
    await user.click(rowOf('Amsterdam'));
    await user.click(screen.getByRole('button', { name: 'Да' }));
    expect(await screen.findByRole('status')).toHaveTextContent('selected server is unavailable');
  });

  it('still connects when storing the choice fails, showing its own toast', async () => {
    const user = userEvent.setup();
    const { host } = await connectedDashboard({
      SetServerSelection: () => {
        throw new Error('');
      },
    });
    await user.click(rowOf('Amsterdam'));
    await user.click(screen.getByRole('button', { name: 'Да' }));
    expect(await screen.findByRole('status')).toHaveTextContent('Не удалось применить сервер');
    await act(async () => {});
    expect(host.callsOf('Connect')).toHaveLength(1);
  });

  it('stores the already selected server again without a dialog', async () => {
    const user = userEvent.setup();
    const { host } = await connectedDashboard();
    await user.click(rowOf('Frankfurt'));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(host.callsOf('SetServerSelection')).toEqual([{ method: 'SetServerSelection', args: ['manual', 'de-fra'] }]);
    expect(host.callsOf('Disconnect')).toHaveLength(0);
  });

  it('does not ask while connecting', async () => {
    const user = userEvent.setup();
    const { host } = await renderDashboard();
    host.emit('vpn:snapshot', snapshot('error'));
    await user.click(rowOf('Helsinki'));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(host.callsOf('SetServerSelection')).toHaveLength(1);
  });
});
