// What the power button does: the same rule as the backend's toggle and the
// tray's (toggleActionFor in src/app/backend/toggle.cpp); test/toggle.test.ts and the
// backend's test list the same cases.
import { trafficBlocked } from './format';

export type ToggleAction = 'ignore' | 'connect' | 'disconnect';

/**
 * Connected disconnects; a recovery, which has no end of its own, is stopped
 * like a connection, and so is a block of the traffic after a loss (the user
 * gets the network back); any other transition is left alone; everything
 * else connects.
 */
export function toggleAction(state: string, recovering: boolean, guardHolding: boolean): ToggleAction {
  if (recovering || trafficBlocked(guardHolding, recovering, state)) return 'disconnect';
  if (state === 'connected') return 'disconnect';
  if (state === 'connecting' || state === 'disconnecting') return 'ignore';
  return 'connect';
}
