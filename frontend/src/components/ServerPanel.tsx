import { Check, Globe, RefreshCw, Search, Server, Settings, Star } from 'lucide-react';
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { describeLocation } from '../lib/countries';
import {
  ALL_COUNTRIES,
  countryOptions,
  fastestServer,
  latencyText,
  visibleServers,
} from '../lib/servers';
import type { ServerDTO } from '../types';
import { PingBars } from './PingBars';

export interface ServerPanelProps {
  selectedId: string;
  servers: ServerDTO[];
  loading: boolean;
  error: string;
  onSelect: (server: ServerDTO) => void;
  onRefresh: () => void;
  onAutoConnect: () => void;
  onOpenSettings: () => void;
  settingsDisabled: boolean;
}

// Memoised: the snapshot events that redraw the connection hub leave it alone.
export const ServerPanel = memo(function ServerPanel({
  selectedId,
  servers,
  loading,
  error,
  onSelect,
  onRefresh,
  onAutoConnect,
  onOpenSettings,
  settingsDisabled,
}: ServerPanelProps) {
  const [country, setCountry] = useState<string>(ALL_COUNTRIES);
  const [search, setSearch] = useState('');
  const [menuOpen, setMenuOpen] = useState(false);
  const filterButtonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  const options = useMemo(() => countryOptions(servers), [servers]);
  const chosen = options.find((o) => o.value === country) ?? {
    value: country,
    label: country,
    count: 0,
    flag: '',
  };
  const rows = useMemo(() => visibleServers(servers, country, search), [servers, country, search]);
  const fastest = useMemo(() => fastestServer(servers), [servers]);

  useEffect(() => {
    if (!menuOpen) return;
    const onPointer = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (filterButtonRef.current?.contains(target) || menuRef.current?.contains(target))) return;
      setMenuOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        setMenuOpen(false);
        filterButtonRef.current?.focus();
      }
    };
    document.addEventListener('mousedown', onPointer);
    document.addEventListener('keydown', onKey);
    const checked = menuRef.current?.querySelector<HTMLElement>('[aria-checked="true"]');
    checked?.focus();
    return () => {
      document.removeEventListener('mousedown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [menuOpen]);

  const choose = (value: string) => {
    setCountry(value);
    setMenuOpen(false);
    filterButtonRef.current?.focus();
  };

  const onMenuKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp' && e.key !== 'Home' && e.key !== 'End') return;
    e.preventDefault();
    const items = Array.from(menuRef.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? []);
    if (items.length === 0) return;
    const current = items.indexOf(document.activeElement as HTMLElement);
    let next = 0;
    if (e.key === 'ArrowDown') next = current < 0 ? 0 : (current + 1) % items.length;
    else if (e.key === 'ArrowUp') next = current <= 0 ? items.length - 1 : current - 1;
    else if (e.key === 'End') next = items.length - 1;
    items[next].focus();
  };

  const countryChosen = country !== ALL_COUNTRIES;

  return (
    <section className="server-card panel no-drag" aria-label="Серверы">
      <button type="button" className="button button--ghost settings-button" disabled={settingsDisabled} onClick={onOpenSettings}>
        <Settings size={16} aria-hidden="true" />
        <span>Настройки</span>
      </button>

      <div className="server-title-row">
        <h2 className="server-title">
          <Server size={16} aria-hidden="true" />
          <span>Все серверы</span>
        </h2>
        <div className="server-tools">
          <div className="filter-wrap">
            <button
              ref={filterButtonRef}
              type="button"
              className={`icon-button filter-button${countryChosen ? ' icon-button--active' : ''}`}
              title={`Фильтр по странам: ${chosen.label}`}
              aria-label={`Фильтр по странам: ${chosen.label}`}
              aria-haspopup="menu"
              aria-expanded={menuOpen}
              disabled={loading}
              onClick={() => setMenuOpen((open) => !open)}
            >
              {countryChosen && chosen.flag ? (
                <img className="flag flag--tiny" src={chosen.flag} alt="" />
              ) : (
                <Globe size={16} aria-hidden="true" />
              )}
            </button>
            {menuOpen ? (
              <div ref={menuRef} className="filter-menu" role="menu" aria-label="Фильтр по странам" onKeyDown={onMenuKeyDown}>
                {options.map((option) => {
                  const checked = option.value === country;
                  return (
                    <button
                      key={option.value}
                      type="button"
                      role="menuitemradio"
                      aria-checked={checked}
                      className={`filter-option${checked ? ' filter-option--checked' : ''}`}
                      onClick={() => choose(option.value)}
                    >
                      {option.flag ? (
                        <img className="flag flag--tiny" src={option.flag} alt="" />
                      ) : (
                        <Globe className="filter-globe" size={16} aria-hidden="true" />
                      )}
                      <span className="filter-label" title={option.label}>
                        {option.label}
                      </span>
                      <span className="filter-count">{option.count}</span>
                      <span className="filter-check" aria-hidden="true">
                        {checked ? <Check size={14} /> : null}
                      </span>
                    </button>
                  );
                })}
              </div>
            ) : null}
          </div>
          <button
            type="button"
            className="icon-button"
            title="Обновить"
            aria-label="Обновить"
            disabled={loading}
            onClick={onRefresh}
          >
            <RefreshCw size={16} className={loading ? 'spin' : undefined} aria-hidden="true" />
          </button>
        </div>
      </div>

      {error ? (
        <div className="server-error" role="alert">
          <span className="server-error-text">{error}</span>
          <button type="button" className="button button--tiny" disabled={loading} onClick={onRefresh}>
            Повторить
          </button>
        </div>
      ) : null}

      <div className="server-scroll">
        <label className="search-field">
          <Search size={14} aria-hidden="true" />
          <input
            type="search"
            placeholder="Поиск"
            aria-label="Поиск"
            spellCheck={false}
            autoComplete="off"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </label>

        <button
          type="button"
          className={`auto-row${selectedId === '' ? ' auto-row--selected' : ''}`}
          disabled={loading}
          onClick={onAutoConnect}
        >
          <span className="auto-star" aria-hidden="true">
            <Star size={16} fill="currentColor" />
          </span>
          <span className="auto-title">Авто-выбор</span>
          <span className="auto-ping" title="Минимальный пинг среди всех серверов">
            <PingBars server={fastest} title={fastest ? latencyText(fastest) : 'Пинг недоступен'} />
          </span>
        </button>

        {/* The loading line sits in the caption row, which is always there, so
            a refresh moves nothing. */}
        <div className="locations-caption-row">
          <span className="locations-caption">Все локации</span>
          {loading ? <span className="server-loading">Обновляем список локаций...</span> : null}
        </div>
        <ul className="location-list">
          {rows.map((server, i) => {
            const loc = describeLocation(server);
            const selected = server.id === selectedId;
            return (
              <li key={server.id || `${server.host}-${i}`}>
                <button
                  type="button"
                  className={`location-row${selected ? ' location-row--selected' : ''}`}
                  disabled={!server.available}
                  aria-pressed={selected}
                  style={{ animationDelay: `${Math.min(i, 8) * 50}ms` }}
                  onClick={() => onSelect(server)}
                >
                  {loc.flag ? (
                    <img className="flag flag--row" src={loc.flag} alt={loc.country} />
                  ) : (
                    <span className="flag flag--row flag--empty" aria-hidden="true" />
                  )}
                  <span className="location-text">
                    <span className="location-country" title={loc.country}>
                      {loc.country}
                    </span>
                    <span className="location-city" title={loc.city}>
                      {loc.city}
                    </span>
                  </span>
                  <PingBars server={server} title={latencyText(server)} />
                </button>
              </li>
            );
          })}
        </ul>
        {!loading && rows.length === 0 ? (
          <div className="locations-empty">
            {servers.length === 0 && search.trim() === '' ? 'Список локаций пуст.' : 'По этому запросу локации не найдены.'}
          </div>
        ) : null}
      </div>
    </section>
  );
});
