import { describe, expect, it } from 'vitest';
import {
  countryCode,
  countryFromName,
  describeLocation,
  resolveCountry,
  stripCountryPrefix,
} from '../src/lib/countries';

describe('countryCode', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    [':de:', 'DE'],
    [':De:', 'DE'],
    [':uk:', 'GB'],
    [':usa:', 'US'],
    [':abc:', 'ABC'],
    [':d:', ''],
    [':deut:', ''],
    ['uk', 'GB'],
    ['UK', 'GB'],
    ['Uk', 'GB'],
    ['fl', 'FI'],
    ['  nl  ', 'NL'],
    ['xx', 'XX'],
    ['USA', 'US'],
    ['fra', 'FR'],
    ['NLD', 'NL'],
    ['AUT', 'AT'],
    ['SWE', 'SE'],
    ['DEU', ''],
    ['FL Helsinki', 'FI'],
    ['de-1', 'DE'],
    ['nl.example.org', 'NL'],
    ['US', 'US'],
    ['de1', ''],
    ['de_x', ''],
    ['Germany', ''],
    ['Helsinki', ''],
    ['12', ''],
    ['ü', ''],
  ])('%j → %j', (text, code) => {
    expect(countryCode(text)).toBe(code);
  });

  it('ignores values that are not text', () => {
    expect(countryCode(undefined)).toBe('');
    expect(countryCode(42)).toBe('');
  });
});

describe('countryFromName', () => {
  it.each([
    ['', ''],
    ['Германия', 'DE'],
    ['  FINLAND ', 'FI'],
    ['United Kingdom', 'GB'],
    ['Великобритания, Лондон', 'GB'],
    ['Голландия', 'NL'],
    ['США', 'US'],
    ['united states east', 'US'],
    ['Austria Vienna', 'AT'],
    ['Франция', 'FR'],
    ['Sweden', 'SE'],
    // "uk" comes before "usa" and every later entry, and is inside "Ukraine"
    ['Ukraine', 'GB'],
    ['Japan', ''],
  ])('%j → %j', (text, code) => {
    expect(countryFromName(text)).toBe(code);
  });
});

describe('resolveCountry', () => {
  it.each([
    [':de:', 'FR Paris', 'nl-1', 'DE'],
    ['', 'FL Helsinki', '', 'FI'],
    ['', '', 'us-east', 'US'],
    ['', 'Germany', 'Server 1', 'DE'],
    ['', 'Ukraine', 'Server 1', 'GB'],
    ['', '', 'Франция 2', 'FR'],
    ['', 'Japan', 'Server', ''],
    ['zz', 'Germany', '', 'ZZ'],
  ])('(%j, %j, %j) → %j', (flag, region, name, code) => {
    expect(resolveCountry(flag, region, name)).toBe(code);
  });
});

describe('stripCountryPrefix', () => {
  it.each([
    ['', ''],
    ['  ', ''],
    ['DE Frankfurt', 'Frankfurt'],
    ['  NL   Amsterdam   West ', 'Amsterdam West'],
    ['FL Helsinki', 'Helsinki'],
    ['Frankfurt', 'Frankfurt'],
    ['DE', 'DE'],
    ['Germany Berlin', 'Germany Berlin'],
    ['USA New York', 'New York'],
    ['DEU Berlin', 'DEU Berlin'],
  ])('%j → %j', (text, out) => {
    expect(stripCountryPrefix(text)).toBe(out);
  });
});

describe('describeLocation', () => {
  it.each([
    [{ flag: ':de:', region: '', name: 'Frankfurt', host: 'h' }, 'Германия', 'Frankfurt', 'de'],
    [{ flag: 'UK', region: '', name: 'London', host: 'h' }, 'Великобритания', 'London', 'gb'],
    [{ flag: '', region: 'FL Helsinki', name: 'Node 7', host: 'h' }, 'Финляндия', 'Helsinki', 'fi'],
    [{ flag: '', region: 'Germany', name: 'Server 1', host: 'h' }, 'Германия', 'Server 1', 'de'],
    [{ flag: '', region: 'Ukraine', name: 'Server 1', host: 'h' }, 'Великобритания', 'Server 1', 'gb'],
    [{ flag: '', region: '', name: '', host: 'vpn.example.org' }, 'Неизвестно', 'vpn.example.org', ''],
    [{ flag: '', region: 'Japan Tokyo', name: 'Server', host: 'h' }, 'Japan Tokyo', 'Server', ''],
    [{ flag: 'xx', region: 'XX Somewhere', name: 'n', host: 'h' }, 'XX', 'Somewhere', ''],
    [{ flag: '', region: 'SE', name: 'SE', host: 'h' }, 'Швеция', 'SE', 'se'],
    [{ flag: '', region: '', name: 'DE Berlin', host: 'h' }, 'Германия', 'Berlin', 'de'],
    [{ flag: ':us:', region: '   ', name: '  ', host: '' }, 'США', 'Локация не указана', 'us'],
  ])('%j', (srv, country, city, flag) => {
    const loc = describeLocation(srv);
    expect(loc.country).toBe(country);
    expect(loc.city).toBe(city);
    if (flag) expect(loc.flag).toMatch(new RegExp(`${flag}[^/]*\\.png`));
    else expect(loc.flag).toBe('');
  });
});
