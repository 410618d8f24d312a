import { describe, expect, it } from 'vitest';
import { toggleAction, type ToggleAction } from '../src/lib/toggle';

// The same cases as the backend's toggle test (tests/app/backend_test.cpp):
// the page and the tray must never disagree on what the button does.
describe('toggleAction', () => {
  const cases: [string, boolean, boolean, ToggleAction][] = [
    ['connected', false, false, 'disconnect'],
    ['connected', false, true, 'disconnect'],
    ['disconnected', false, false, 'connect'],
    ['disconnected', false, true, 'connect'],
    ['error', false, false, 'connect'],
    ['connecting', false, false, 'ignore'],
    ['connecting', false, true, 'ignore'],
    ['disconnecting', false, false, 'ignore'],
    // A recovery has no end of its own: the button stops it.
    ['error', true, false, 'disconnect'],
    ['connecting', true, false, 'disconnect'],
    ['connecting', true, true, 'disconnect'],
    // So is a block of the traffic after a loss that nothing brings back.
    ['error', false, true, 'disconnect'],
    // An unknown state is not a transition.
    ['bogus', false, false, 'connect'],
  ];
  it.each(cases)('%s, recovering %s, guard holding %s: %s', (state, recovering, holding, want) => {
    expect(toggleAction(state, recovering, holding)).toBe(want);
  });
});
