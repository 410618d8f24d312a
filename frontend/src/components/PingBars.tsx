import { pingAriaLabel, pingLevel } from '../lib/servers';
import type { ServerDTO } from '../types';

export interface PingBarsProps {
  server: ServerDTO | null;
  title: string;
}

export function PingBars({ server, title }: PingBarsProps) {
  const level = pingLevel(server);
  return (
    <span
      className={`ping-bars ping-bars--${level.tone}`}
      title={title}
      role="img"
      aria-label={pingAriaLabel(server)}
      data-lit={level.bars}
    >
      {[1, 2, 3, 4].map((i) => {
        const lit = i <= level.bars;
        return (
          <span
            key={i}
            className={`ping-bar${lit ? ' ping-bar--lit' : ''}`}
            style={{ height: `${4 + 2 * i}px`, backgroundColor: lit ? level.color : undefined }}
          />
        );
      })}
    </span>
  );
}
