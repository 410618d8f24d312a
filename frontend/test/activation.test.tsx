import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { deferred } from './fakeHost';
import { ACTIVE, renderApp, settle } from './renderApp';

const SUBMIT = { name: 'Импортировать и активировать' };

describe('activation screen', () => {
  it('is shown while there is no activation, with its texts', async () => {
    await renderApp();
    expect(screen.getByText('QuarloTun')).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: 'Активация устройства' })).toBeInTheDocument();
    expect(
      screen.getByText('Вставьте ссылку конфигурации (Ctrl+V) и нажмите кнопку для подключения.'),
    ).toBeInTheDocument();
    const field = document.getElementById('activation-url') as HTMLTextAreaElement;
    expect(field.tagName).toBe('TEXTAREA');
    expect(field.getAttribute('spellcheck')).toBe('false');
    expect(field.getAttribute('autocomplete')).toBe('off');
    expect(screen.queryByRole('button', { name: 'Настройки' })).not.toBeInTheDocument();
  });

  it('puts the cursor in the link field, so Ctrl+V works at once', async () => {
    const user = userEvent.setup();
    const { host } = await renderApp({ GetActivation: () => ACTIVE });
    host.emit('vpn:reset');
    const field = document.getElementById('activation-url') as HTMLTextAreaElement;
    expect(field).toHaveFocus();
    await user.paste('https://svc.example/a/tok');
    expect(field.value).toBe('https://svc.example/a/tok');
  });

  it('asks for the server list once after an activation, not once per trigger', async () => {
    const user = userEvent.setup();
    const list = deferred();
    const { host } = await renderApp({ GetServers: () => list.promise });
    await user.type(document.getElementById('activation-url')!, 'link');
    await user.click(screen.getByRole('button', SUBMIT));
    await screen.findByRole('button', { name: 'Настройки' });
    await settle();
    expect(host.callsOf('GetServers')).toHaveLength(1);
    await act(async () => list.resolve([]));
    await settle();
    expect(host.callsOf('GetServers')).toHaveLength(1);
  });

  it('keeps the button disabled for a blank link and sends the link trimmed', async () => {
    const user = userEvent.setup();
    const { host } = await renderApp();
    const button = screen.getByRole('button', SUBMIT);
    expect(button).toBeDisabled();
    const field = document.getElementById('activation-url') as HTMLTextAreaElement;
    await user.type(field, '   ');
    expect(button).toBeDisabled();
    await user.type(field, 'https://svc.example/a/tok  ');
    expect(button).toBeEnabled();
    await user.click(button);
    await screen.findByRole('button', { name: 'Настройки' });
    expect(host.callsOf('ActivateAccess')).toEqual([
      { method: 'ActivateAccess', args: ['https://svc.example/a/tok'] },
    ]);
    // the dashboard asks for the server list at once
    expect(host.callsOf('GetServers').length).toBeGreaterThanOrEqual(1);
  });

  it('shows a spinner and stays disabled while activating', async () => {
    const user = userEvent.setup();
    const pending = deferred();
    await renderApp({ ActivateAccess: () => pending.promise });
    await user.type(document.getElementById('activation-url')!, 'link');
    const button = screen.getByRole('button', SUBMIT);
    await user.click(button);
    expect(button).toBeDisabled();
    expect(within(button).queryByText('Импортировать и активировать')).not.toBeInTheDocument();
    expect(button.querySelector('.spinner')).not.toBeNull();
    pending.resolve(ACTIVE);
    await screen.findByRole('button', { name: 'Настройки' });
  });

  it('shows the backend text on failure and keeps the link', async () => {
    const user = userEvent.setup();
    const { host } = await renderApp({
      ActivateAccess: () => {
        throw new Error('Ссылка недействительна');
      },
    });
    const field = document.getElementById('activation-url') as HTMLTextAreaElement;
    await user.type(field, 'bad-link');
    await user.click(screen.getByRole('button', SUBMIT));
    expect(await screen.findByRole('status')).toHaveTextContent('Ссылка недействительна');
    expect(field.value).toBe('bad-link');
    expect(screen.getByRole('button', SUBMIT)).toBeEnabled();
    expect(host.callsOf('GetServers')).toHaveLength(0);
  });

  it('falls back to "Ошибка импорта" when the failure has no text', async () => {
    const user = userEvent.setup();
    await renderApp({
      ActivateAccess: () => {
        throw new Error('');
      },
    });
    await user.type(document.getElementById('activation-url')!, 'x');
    await user.click(screen.getByRole('button', SUBMIT));
    expect(await screen.findByRole('status')).toHaveTextContent('Ошибка импорта');
  });

  it('opens on the dashboard when the backend already has an activation', async () => {
    const { host } = await renderApp({ GetActivation: () => ACTIVE });
    await settle();
    expect(screen.getByRole('button', { name: 'Настройки' })).toBeInTheDocument();
    expect(host.callsOf('GetServers')).toHaveLength(1);
    for (const m of ['GetActivation', 'GetSnapshot', 'GetStartVpnWithSystem', 'GetServerSelection']) {
      expect(host.callsOf(m)).toHaveLength(1);
    }
  });

  it('ignores failing start-up calls', async () => {
    const fail = () => {
      throw new Error('down');
    };
    await renderApp({ GetActivation: fail, GetSnapshot: fail, GetStartVpnWithSystem: fail, GetServerSelection: fail });
    expect(screen.getByRole('heading', { name: 'Активация устройства' })).toBeInTheDocument();
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });
});
