import { describe, expect, it } from 'vitest';
import { loadStoredSelection, SELECTION_STORAGE_KEY, storeSelection } from '../src/lib/selection';

describe('stored selection', () => {
  it('uses the key quarlo.server.selection.v1', () => {
    expect(SELECTION_STORAGE_KEY).toBe('quarlo.server.selection.v1');
    storeSelection('manual', 's1');
    expect(JSON.parse(localStorage.getItem('quarlo.server.selection.v1')!)).toEqual({ mode: 'manual', serverId: 's1' });
  });

  it('round-trips', () => {
    storeSelection('auto', '');
    expect(loadStoredSelection()).toEqual({ mode: 'auto', serverId: '' });
  });

  it.each([
    [null, { mode: 'auto', serverId: '' }],
    ['not json', { mode: 'auto', serverId: '' }],
    ['null', { mode: 'auto', serverId: '' }],
    ['[1,2]', { mode: 'auto', serverId: '' }],
    ['{"mode": 3, "serverId": 7}', { mode: 'auto', serverId: '' }],
    ['{"mode": "manual"}', { mode: 'manual', serverId: '' }],
    ['{"serverId": "x"}', { mode: 'auto', serverId: 'x' }],
  ])('reads %j as %j', (raw, expected) => {
    if (raw !== null) localStorage.setItem(SELECTION_STORAGE_KEY, raw);
    expect(loadStoredSelection()).toEqual(expected);
  });
});
