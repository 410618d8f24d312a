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
    // a leading three-letter code counts as the code alone would
    ['NLD Amsterdam', 'NL'],
    ['fra Paris', 'FR'],
    ['USA-East', 'US'],
    ['DEU Berlin', ''],
    ['Fran Paris', ''],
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
    // names count only as whole words, never as parts of other words
    ['Ukraine', ''],
    ['Ukraine Kyiv', ''],
    ['Thailand Phuket', ''],
    ['Fukuoka-1', ''],
    ['Austrian Alps', ''],
    ['uk-london-2', 'GB'],
    ['Лондон (UK)', 'GB'],
    ['new united states node', 'US'],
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
    ['', 'Ukraine', 'Server 1', ''],
    ['', 'Ukraine Kyiv', 'Fukuoka-1', ''],
    ['', 'NLD Amsterdam', 'Server', 'NL'],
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
    [{ flag: '', region: 'Ukraine Kyiv', name: 'Server 1', host: 'h' }, 'Ukraine Kyiv', 'Server 1', ''],
    [{ flag: '', region: 'Thailand Phuket', name: 'Phuket-1', host: 'h' }, 'Thailand Phuket', 'Phuket-1', ''],
    [{ flag: '', region: 'NLD Amsterdam', name: 'ams-1', host: 'h' }, 'Нидерланды', 'Amsterdam', 'nl'],
    [{ flag: '', region: 'FRA Paris', name: 'Paris', host: 'h' }, 'Франция', 'Paris', 'fr'],
    // flag emoji in names are dropped from what is shown (the row has its own flag image)
    [{ flag: 'de', region: '', name: '🇩🇪 Германия | Франкфурт', host: 'h' }, 'Германия', 'Германия | Франкфурт', 'de'],
    [{ flag: '', region: '🇳🇱 NL Amsterdam', name: 'n', host: 'h' }, 'Нидерланды', 'Amsterdam', 'nl'],
    [{ flag: '', region: '', name: 'Tokyo 🇯🇵🇯🇵 West', host: 'h' }, 'Неизвестно', 'Tokyo West', ''],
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
