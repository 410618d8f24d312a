import { act, render, screen } from '@testing-library/react';
import { App } from '../src/App';
import { installFakeHost, server, snapshot, type MethodImpl } from './fakeHost';

/** Lets pending backend answers and the renders they cause run. */
export async function settle(rounds = 6) {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

export async function renderApp(overrides: Record<string, MethodImpl> = {}) {
  const host = installFakeHost(overrides);
  const view = render(<App />);
  await settle();
  return { host, view };
}

export const ACTIVE = { active: true, deviceId: 'device-42', baseUrl: 'https://api.example', token: 'tok' };

export const SERVERS = [
  server('de-fra', { name: 'Frankfurt-1', region: 'DE Frankfurt', flag: ':de:', pingMs: 42.4, pingStatus: 'ok', load: 20 }),
  server('fi-hel', { name: 'Helsinki', region: 'FL Helsinki', pingMs: 58, pingStatus: 'ok', load: 30 }),
  server('nl-ams', { name: 'Amsterdam', region: 'NL Amsterdam', pingMs: 120, pingStatus: 'ok', load: 10 }),
  server('us-nyc', { name: 'New York', region: 'US New York', pingStatus: 'error', pingError: 'refused' }),
  server('se-sto', { name: 'Stockholm', region: 'SE Stockholm', available: false, pingStatus: 'skipped' }),
  server('de-ber', { name: 'Berlin', region: 'DE Berlin', pingMs: 190, pingStatus: 'ok' }),
];

/** A rendered dashboard with an active activation and the server list above. */
export async function renderDashboard(overrides: Record<string, MethodImpl> = {}) {
  const result = await renderApp({ GetActivation: () => ACTIVE, GetServers: () => SERVERS, ...overrides });
  await screen.findByRole('button', { name: 'Настройки' });
  return result;
}

export { snapshot, server };
