// Records exchanged with the backend. Keys are the backend's JSON keys.

export type ConnectionState = 'disconnected' | 'connecting' | 'connected' | 'disconnecting' | 'error';

export interface SnapshotDTO {
  state: string;
  statusText: string;
  uploadBps: number;
  downloadBps: number;
  totalUpload: number;
  totalDownload: number;
  updatedAtUnixMs?: number;
  /** The backend brings a lost tunnel back by itself; state and text keep their ordinary values meanwhile. */
  recovering?: boolean;
}

export interface ActivationDTO {
  active: boolean;
  deviceId: string;
  baseUrl?: string;
  token: string;
}

export interface ServerDTO {
  id: string;
  name: string;
  region: string;
  host: string;
  port?: number;
  status?: string;
  enabled?: boolean;
  currentUsers?: number;
  capacityUsers?: number;
  load: number;
  flag: string;
  pingMs: number | null;
  pingStatus: string;
  pingError?: string;
  available: boolean;
}

export type SelectionMode = 'auto' | 'manual' | string;

export interface ServerSelectionDTO {
  mode: SelectionMode;
  serverId: string;
}

export interface PendingSwitch {
  id: string;
  label: string;
}
