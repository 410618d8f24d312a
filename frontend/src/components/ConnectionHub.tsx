import { ArrowDown, ArrowUp, Power, Server } from 'lucide-react';
import { formatBytes, stateLabel, stateTone } from '../lib/format';
import type { ByteTotals } from '../lib/totals';
import type { SnapshotDTO } from '../types';
import { Spinner } from './Spinner';

export interface ConnectionHubProps {
  snapshot: SnapshotDTO;
  inProgress: boolean;
  /** The backend brings a lost tunnel back by itself (the snapshot's recovering flag). */
  recovering?: boolean;
  /** The network guard blocks all traffic while the tunnel is down (trafficBlocked). */
  blocked?: boolean;
  /** An action the user started is running (the power button waits for it). */
  userAction?: boolean;
  allTime: ByteTotals;
  activeServerLabel: string;
  activeServerFlagIcon: string;
  onToggle: () => void;
}

export function ConnectionHub({
  snapshot,
  inProgress,
  recovering = false,
  blocked = false,
  userAction = false,
  allTime,
  activeServerLabel,
  activeServerFlagIcon,
  onToggle,
}: ConnectionHubProps) {
  const state = snapshot.state;
  const on = state === 'connected';
  // A recovery runs until the tunnel is back: busy, but a click stops it. So
  // does a block of the traffic after a loss: the click gives the network back.
  const stoppable = (recovering || blocked) && !userAction;
  const transition = recovering || state === 'connecting' || state === 'disconnecting';
  const powerClass = ['power-button', on ? 'power-button--on' : 'power-button--off', transition ? 'power-button--transition' : '']
    .filter(Boolean)
    .join(' ');
  return (
    <section className="connection-hub panel no-drag" aria-label="Подключение">
      <div className="traffic-row">
        <div className="traffic-item" title="Входящий трафик за всё время">
          <ArrowDown className="traffic-icon traffic-icon--down" size={16} aria-hidden="true" />
          <span className="traffic-value" data-testid="traffic-down">
            {formatBytes(allTime.download)}
          </span>
        </div>
        <div className="traffic-item" title="Исходящий трафик за всё время">
          <ArrowUp className="traffic-icon traffic-icon--up" size={16} aria-hidden="true" />
          <span className="traffic-value" data-testid="traffic-up">
            {formatBytes(allTime.upload)}
          </span>
        </div>
      </div>

      <div className="hub-center">
        <div className={`state-label state-label--${stateTone(state, recovering)}`} data-testid="state-label">
          {stateLabel(state, recovering, blocked)}
        </div>
        <button
          type="button"
          className={powerClass}
          disabled={inProgress && !stoppable}
          onClick={onToggle}
          aria-label={on || stoppable ? 'Отключить VPN' : 'Подключить VPN'}
          aria-busy={inProgress}
        >
          {inProgress ? <Spinner size="large" /> : <Power className="power-icon" size={64} strokeWidth={2.2} aria-hidden="true" />}
        </button>
      </div>

      <div className="hub-footer">
        <div className="hub-footer-caption">
          <Server size={14} aria-hidden="true" />
          <span>Активный сервер</span>
        </div>
        <div className="hub-footer-value" data-testid="active-server">
          {activeServerFlagIcon ? (
            <img className="flag flag--small" src={activeServerFlagIcon} alt={activeServerLabel || 'Сервер'} />
          ) : null}
          <span className="hub-footer-label" title={activeServerLabel || undefined}>
            {activeServerLabel || '--'}
          </span>
        </div>
      </div>
    </section>
  );
}
