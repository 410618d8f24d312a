import { Spinner } from './Spinner';

export interface ActivationScreenProps {
  linkText: string;
  busy: boolean;
  onLinkTextChange: (text: string) => void;
  onActivate: (text: string) => void;
}

export function ActivationScreen({ linkText, busy, onLinkTextChange, onActivate }: ActivationScreenProps) {
  const disabled = busy || linkText.trim() === '';
  return (
    <div className="activation-screen">
      <form
        className="activation-card panel no-drag"
        onSubmit={(e) => {
          e.preventDefault();
          if (!disabled) onActivate(linkText);
        }}
      >
        <div className="brand">QuarloTun</div>
        <h1 className="activation-title">Активация устройства</h1>
        <p className="activation-hint">Вставьте ссылку конфигурации (Ctrl+V) и нажмите кнопку для подключения.</p>
        <textarea
          id="activation-url"
          className="activation-input"
          // Ready for Ctrl+V as soon as the screen appears.
          autoFocus
          spellCheck={false}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          value={linkText}
          onChange={(e) => onLinkTextChange(e.target.value)}
          aria-label="Ссылка конфигурации"
        />
        <button
          type="submit"
          className="button button--primary activation-submit"
          disabled={disabled}
          aria-label="Импортировать и активировать"
          aria-busy={busy}
        >
          {busy ? <Spinner /> : 'Импортировать и активировать'}
        </button>
      </form>
    </div>
  );
}
