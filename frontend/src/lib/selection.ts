// The server choice kept in the web view's local storage between runs of the page.
import type { ServerSelectionDTO } from '../types';

export const SELECTION_STORAGE_KEY = 'quarlo.server.selection.v1';

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function loadStoredSelection(): ServerSelectionDTO {
  let parsed: unknown = null;
  try {
    const raw = storage()?.getItem(SELECTION_STORAGE_KEY);
    parsed = raw == null ? null : JSON.parse(raw);
  } catch {
    parsed = null;
  }
  const record = parsed && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {};
  return {
    mode: typeof record.mode === 'string' ? record.mode : 'auto',
    serverId: typeof record.serverId === 'string' ? record.serverId : '',
  };
}

export function storeSelection(mode: string, serverId: string): void {
  try {
    storage()?.setItem(SELECTION_STORAGE_KEY, JSON.stringify({ mode, serverId }));
  } catch {
    // Storage full or disabled: the backend still holds the choice for this run.
  }
}
