// Server list logic of the dashboard: latency classes, order, filters and the
// active-server label of the connection panel.
import type { ServerDTO } from '../types';
import {
  countryCode,
  countryName,
  describeLocation,
  flagImage,
  regionCity,
  resolveCountry,
  shownText,
  stripCountryPrefix,
} from './countries';

const collator = new Intl.Collator('ru');

function trimmed(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

export function isMeasured(server: Pick<ServerDTO, 'pingMs' | 'pingStatus'> | null | undefined): boolean {
  return (
    !!server && server.pingStatus === 'ok' && typeof server.pingMs === 'number' && Number.isFinite(server.pingMs)
  );
}

export function roundedLatency(ms: number): number {
  return Math.max(0, Math.round(ms));
}

export function latencyText(server: ServerDTO | null | undefined): string {
  return server && isMeasured(server) ? `${roundedLatency(server.pingMs as number)} ms` : '--';
}

export type PingTone = 'good' | 'mid' | 'bad' | 'muted';

export const PING_COLORS: Record<PingTone, string> = {
  good: '#94d66f',
  mid: '#c8cf76',
  bad: '#eea04e',
  muted: '#8d97b6',
};

export interface PingLevel {
  tone: PingTone;
  bars: number;
  color: string;
}

export function pingLevel(server: ServerDTO | null | undefined): PingLevel {
  if (!server || !isMeasured(server)) return { tone: 'muted', bars: 0, color: PING_COLORS.muted };
  const ms = server.pingMs as number;
  let tone: PingTone;
  let bars: number;
  if (ms <= 50) [tone, bars] = ['good', 4];
  else if (ms <= 60) [tone, bars] = ['good', 3];
  else if (ms <= 100) [tone, bars] = ['mid', 3];
  else if (ms <= 140) [tone, bars] = ['mid', 2];
  else if (ms <= 180) [tone, bars] = ['bad', 2];
  else [tone, bars] = ['bad', 1];
  return { tone, bars, color: PING_COLORS[tone] };
}

export function pingAriaLabel(server: ServerDTO | null | undefined): string {
  if (!server || !isMeasured(server)) return 'Задержка неизвестна';
  const level = pingLevel(server);
  return `Задержка ${roundedLatency(server.pingMs as number)} мс, уровень сигнала ${level.bars} из 4`;
}

export function displayName(server: ServerDTO): string {
  return trimmed(server.name) || trimmed(server.host);
}

function loadOf(server: ServerDTO): number {
  const n = typeof server.load === 'number' ? server.load : Number(server.load);
  return Number.isFinite(n) ? n : 0;
}

/** The fastest measured available server; the earlier one wins a tie. */
export function fastestServer(servers: ServerDTO[]): ServerDTO | null {
  let best: ServerDTO | null = null;
  for (const server of servers) {
    if (!server.available || !isMeasured(server)) continue;
    if (!best || (server.pingMs as number) < (best.pingMs as number)) best = server;
  }
  return best;
}

/** The server that automatic selection is expected to pick. */
export function bestServer(servers: ServerDTO[]): ServerDTO | null {
  const candidates = servers.filter((s) => s.available);
  if (candidates.length === 0) return null;
  const sorted = [...candidates].sort((a, b) => {
    const am = isMeasured(a);
    const bm = isMeasured(b);
    if (am !== bm) return am ? -1 : 1;
    if (am && bm && a.pingMs !== b.pingMs) return (a.pingMs as number) - (b.pingMs as number);
    const la = loadOf(a);
    const lb = loadOf(b);
    if (la !== lb) return la - lb;
    return collator.compare(displayName(a), displayName(b));
  });
  return sorted[0];
}

export const ALL_COUNTRIES = 'all';

export interface CountryOption {
  value: string;
  label: string;
  count: number;
  flag: string;
}

export function countryOptions(servers: ServerDTO[]): CountryOption[] {
  const byCountry = new Map<string, CountryOption>();
  for (const server of servers) {
    const loc = describeLocation(server);
    const option = byCountry.get(loc.country);
    if (option) option.count += 1;
    else byCountry.set(loc.country, { value: loc.country, label: loc.country, count: 1, flag: loc.flag });
  }
  const countries = [...byCountry.values()].sort((a, b) => collator.compare(a.label, b.label));
  return [{ value: ALL_COUNTRIES, label: 'Все страны', count: servers.length, flag: '' }, ...countries];
}

function sortKey(server: ServerDTO): number {
  return server.available && isMeasured(server) ? (server.pingMs as number) : Number.POSITIVE_INFINITY;
}

export function compareServerRows(a: ServerDTO, b: ServerDTO): number {
  const ka = sortKey(a);
  const kb = sortKey(b);
  if (ka !== kb) return ka < kb ? -1 : 1;
  return collator.compare(displayName(a), displayName(b));
}

/** Rows of the server list: filtered by country and search text, fastest first. */
export function visibleServers(servers: ServerDTO[], country: string, search: string): ServerDTO[] {
  const query = search.trim().toLowerCase();
  return servers
    .filter((server) => {
      const loc = describeLocation(server);
      if (country !== ALL_COUNTRIES && loc.country !== country) return false;
      if (query && !`${loc.country} ${loc.city}`.toLowerCase().includes(query)) return false;
      return true;
    })
    .sort(compareServerRows);
}

/** Label of a server in the switch-confirmation question. */
export function switchLabel(server: ServerDTO): string {
  let label = shownText(server.region) || shownText(server.name);
  if (!label) label = trimmed(server.host);
  if (!label) label = trimmed(server.id);
  return stripCountryPrefix(label);
}

export interface ActiveServerInfo {
  label: string;
  flag: string;
}

export const AUTO_LABEL = '★ Авто-Выбор';

export function activeServerInfo(
  servers: ServerDTO[],
  selectedServerId: string,
  selectionMode: string,
  state: string,
): ActiveServerInfo {
  const selected = servers.find((s) => s.id === selectedServerId) ?? null;
  const shown = selected ?? (selectionMode === 'auto' ? bestServer(servers) : null);
  if (state !== 'connected' && selectionMode === 'auto') return { label: AUTO_LABEL, flag: '' };
  if (!shown) return { label: '', flag: '' };
  const name = shownText(shown.name) || trimmed(shown.host);
  const region = shownText(shown.region);
  const country =
    countryName(resolveCountry(shown.flag, region, name)) || stripCountryPrefix(region) || 'Сервер';
  const second = stripCountryPrefix(regionCity(region) || name);
  const label =
    second && second.toLowerCase() !== country.toLowerCase() ? `${country} (${second})` : country;
  return { label: label.trim(), flag: flagImage(resolveCountry(shown.flag, region, shownText(shown.name))) };
}

export { countryCode };
