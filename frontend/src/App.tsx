import { ActivationScreen } from './components/ActivationScreen';
import { ConnectionHub } from './components/ConnectionHub';
import { ServerPanel } from './components/ServerPanel';
import { ServerSwitchDialog } from './components/ServerSwitchDialog';
import { SettingsPage } from './components/SettingsPage';
import { Toast } from './components/Toast';
import { useActivation } from './hooks/useActivation';
import { useBusy } from './hooks/useBusy';
import { useConnection } from './hooks/useConnection';
import { useSelection } from './hooks/useSelection';
import { useServers } from './hooks/useServers';
import { useSettings } from './hooks/useSettings';
import { useToast } from './hooks/useToast';
import { activeServerInfo } from './lib/servers';

// The application frame: the state lives in the hooks, this picks the view.
export function App() {
  const { toast, showToast } = useToast();
  const { busy, whileBusy } = useBusy();
  const connection = useConnection(showToast);
  const { activation, linkText, setLinkText, activate: activateLink } = useActivation(showToast, whileBusy);
  const servers = useServers(activation.active);
  const selection = useSelection({ showToast, whileBusy, currentState: connection.currentState });
  const activate = (text: string) => activateLink(text, servers.refresh);
  const settings = useSettings({ showToast, whileBusy, activate });

  const { snapshot, recovering } = connection;
  const inProgress = busy || recovering || snapshot.state === 'connecting' || snapshot.state === 'disconnecting';
  const active = activeServerInfo(servers.servers, selection.selectedServerId, selection.selectionMode, snapshot.state);

  let view;
  if (!activation.active) {
    view = <ActivationScreen linkText={linkText} busy={busy} onLinkTextChange={setLinkText} onActivate={activate} />;
  } else if (settings.settingsOpen) {
    view = (
      <SettingsPage
        open={settings.settingsOpen}
        busy={busy}
        onClose={settings.closeSettings}
        onPasteKey={settings.pasteKey}
        resetConfirmOpen={settings.resetConfirmOpen}
        setResetConfirmOpen={settings.setResetConfirmOpen}
        onReset={settings.resetKey}
        startVpnWithSystem={settings.startVpnWithSystem}
        onStartVpnWithSystemChange={settings.autostart.save}
        startVpnWithSystemSaving={settings.autostart.saving}
        livenessChecks={settings.livenessChecks}
        onLivenessChecksChange={settings.liveness.save}
        livenessChecksSaving={settings.liveness.saving}
        trafficBlocking={settings.trafficBlocking}
        onTrafficBlockingChange={settings.blocking.save}
        trafficBlockingSaving={settings.blocking.saving}
        autoReconnect={settings.autoReconnect}
        onAutoReconnectChange={settings.reconnect.save}
        autoReconnectSaving={settings.reconnect.saving}
        deviceId={activation.deviceId}
      />
    );
  } else {
    view = (
      <div className="dashboard no-drag">
        <ConnectionHub
          snapshot={snapshot}
          inProgress={inProgress}
          recovering={recovering}
          blocked={connection.blocked}
          userAction={busy}
          allTime={connection.allTime}
          activeServerLabel={active.label}
          activeServerFlagIcon={active.flag}
          onToggle={() => whileBusy(connection.toggle)}
        />
        <ServerPanel
          selectedId={selection.selectedServerId}
          servers={servers.servers}
          loading={servers.loading}
          error={servers.error}
          onSelect={selection.selectServer}
          onRefresh={servers.refresh}
          onAutoConnect={selection.chooseAuto}
          onOpenSettings={settings.openSettings}
          settingsDisabled={inProgress}
        />
      </div>
    );
  }

  return (
    <div className="app-frame">
      {view}
      {activation.active ? (
        <ServerSwitchDialog pending={selection.pendingSwitch} busy={busy} onAnswer={selection.confirmSwitch} />
      ) : null}
      <Toast key={toast.seq} text={toast.text} />
    </div>
  );
}

export default App;
