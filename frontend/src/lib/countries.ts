// Country detection for servers: codes from flags and regions, names from free text.
import { FLAG_IMAGES } from '../flags';

export const COUNTRY_ALIASES: Record<string, string> = {
  FL: 'FI',
  UK: 'GB',
  USA: 'US',
  NLD: 'NL',
  AUT: 'AT',
  FRA: 'FR',
  SWE: 'SE',
};

// Searched in this order: the substring search depends on it ("uk" is inside "ukraine").
export const COUNTRY_NAME_TABLE: ReadonlyArray<readonly [string, string]> = [
  ['финляндия', 'FI'],
  ['finland', 'FI'],
  ['германия', 'DE'],
  ['germany', 'DE'],
  ['великобритания', 'GB'],
  ['британия', 'GB'],
  ['united kingdom', 'GB'],
  ['uk', 'GB'],
  ['нидерланды', 'NL'],
  ['голландия', 'NL'],
  ['netherlands', 'NL'],
  ['сша', 'US'],
  ['штаты', 'US'],
  ['usa', 'US'],
  ['united states', 'US'],
  ['австрия', 'AT'],
  ['austria', 'AT'],
  ['франция', 'FR'],
  ['france', 'FR'],
  ['швеция', 'SE'],
  ['sweden', 'SE'],
];

export const COUNTRY_NAMES_RU: Record<string, string> = {
  FI: 'Финляндия',
  DE: 'Германия',
  GB: 'Великобритания',
  NL: 'Нидерланды',
  US: 'США',
  AT: 'Австрия',
  FR: 'Франция',
  SE: 'Швеция',
};

function alias(code: string): string {
  return COUNTRY_ALIASES[code] ?? code;
}

export function countryCode(text: unknown): string {
  const value = typeof text === 'string' ? text.trim() : '';
  if (!value) return '';
  let m = /^:([A-Za-z]{2,3}):$/.exec(value);
  if (m) return alias(m[1].toUpperCase());
  if (/^[A-Za-z]{3}$/.test(value)) {
    const upper = value.toUpperCase();
    if (upper in COUNTRY_ALIASES) return COUNTRY_ALIASES[upper];
  } else if (/^[A-Za-z]{2}$/.test(value)) {
    return alias(value.toUpperCase());
  }
  m = /^([A-Za-z]{2})(?:$|[^A-Za-z0-9_])/.exec(value);
  if (m) return alias(m[1].toUpperCase());
  return '';
}

export function countryFromName(text: unknown): string {
  const value = typeof text === 'string' ? text.trim().toLowerCase() : '';
  if (!value) return '';
  for (const [name, code] of COUNTRY_NAME_TABLE) {
    if (name === value) return code;
  }
  for (const [name, code] of COUNTRY_NAME_TABLE) {
    if (value.includes(name)) return code;
  }
  return '';
}

export function resolveCountry(flag: unknown, region: unknown, name: unknown): string {
  return (
    countryCode(flag) || countryCode(region) || countryCode(name) || countryFromName(region) || countryFromName(name)
  );
}

/** Russian name of a code, else the code itself (empty stays empty). */
export function countryName(code: string): string {
  return COUNTRY_NAMES_RU[code] ?? code;
}

export function flagImage(code: string): string {
  return FLAG_IMAGES[code] ?? '';
}

function words(text: string): string[] {
  return text.split(/\s+/).filter(Boolean);
}

export function stripCountryPrefix(text: unknown): string {
  const value = typeof text === 'string' ? text.trim() : '';
  if (!value) return '';
  const parts = words(value);
  if (parts.length > 1 && countryCode(parts[0])) return parts.slice(1).join(' ');
  return value;
}

export interface LocationInfo {
  country: string;
  city: string;
  flag: string;
}

interface LocatableServer {
  name?: unknown;
  host?: unknown;
  region?: unknown;
  flag?: unknown;
}

function trimmed(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

export function describeLocation(server: LocatableServer): LocationInfo {
  const name = trimmed(server.name) || trimmed(server.host);
  const region = trimmed(server.region);
  const regionWords = words(region);
  const regionCity = regionWords.length > 1 && countryCode(regionWords[0]) ? regionWords.slice(1).join(' ') : '';
  const code = resolveCountry(server.flag, region, name);
  let country = countryName(code);
  if (!country) country = region ? stripCountryPrefix(stripCountryPrefix(region)) : 'Неизвестно';
  const city = stripCountryPrefix(regionCity || name) || 'Локация не указана';
  return { country, city, flag: flagImage(code) };
}
