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

// Searched in this order; a name counts only as whole words of the text
// ("uk" matches "UK London" and "uk-2", never "Ukraine" or "Fukuoka").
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
  // A leading code token ("NLD Amsterdam", "de-1") counts as the code alone
  // would: three letters only when they are a known alias, two letters always.
  m = /^([A-Za-z]{2,3})(?:$|[^A-Za-z0-9_])/.exec(value);
  if (!m) return '';
  const upper = m[1].toUpperCase();
  if (upper.length === 3) return COUNTRY_ALIASES[upper] ?? '';
  return alias(upper);
}

/** The words of a text, lower-cased and joined by single blanks, with a blank at either end. */
function wordLine(text: string): string {
  const tokens = text.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
  return ` ${tokens.join(' ')} `;
}

const NAME_WORDS: ReadonlyArray<readonly [string, string]> = COUNTRY_NAME_TABLE.map(([name, code]) => [
  wordLine(name),
  code,
]);

export function countryFromName(text: unknown): string {
  const value = typeof text === 'string' ? text.trim().toLowerCase() : '';
  if (!value) return '';
  for (const [name, code] of COUNTRY_NAME_TABLE) {
    if (name === value) return code;
  }
  const line = wordLine(value);
  for (const [words, code] of NAME_WORDS) {
    if (line.includes(words)) return code;
  }
  return '';
}

// Regional-indicator letters: pairs of them are flag emoji, which many systems
// draw as empty boxes. Rows show a flag image of their own instead.
const FLAG_EMOJI = /[\u{1F1E6}-\u{1F1FF}]+/gu;

/** A name as shown: without flag emoji, blanks collapsed. The data keeps the original. */
export function shownText(text: unknown): string {
  const value = typeof text === 'string' ? text : '';
  return value.replace(FLAG_EMOJI, ' ').replace(/\s+/g, ' ').trim();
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

/** The words after a leading country code ("FL Helsinki" → "Helsinki"), else empty. */
export function regionCity(region: string): string {
  const regionWords = words(region);
  return regionWords.length > 1 && countryCode(regionWords[0]) ? regionWords.slice(1).join(' ') : '';
}

export function describeLocation(server: LocatableServer): LocationInfo {
  const name = shownText(server.name) || trimmed(server.host);
  const region = shownText(server.region);
  const city = stripCountryPrefix(regionCity(region) || name) || 'Локация не указана';
  const code = resolveCountry(server.flag, region, name);
  let country = countryName(code);
  if (!country) country = region ? stripCountryPrefix(stripCountryPrefix(region)) : 'Неизвестно';
  return { country, city, flag: flagImage(code) };
}
