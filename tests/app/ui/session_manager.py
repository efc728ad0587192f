'''A GNOME session manager on the test's private session bus, for
python3-dbusmock: one client may register, and the test emits the session's
signals on that client's object through the mock interface.'''

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False

CLIENT_OBJ = '/org/gnome/SessionManager/Client1'
CLIENT_IFACE = 'org.gnome.SessionManager.ClientPrivate'


def load(mock, _parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterClient', 'ss', 'o', f'ret = dbus.ObjectPath("{CLIENT_OBJ}")'),
        ('UnregisterClient', 'o', '', ''),
        ('Inhibit', 'susu', 'u', 'ret = 1'),
        ('Uninhibit', 'u', '', ''),
        ('IsInhibited', 'u', 'b', 'ret = False'),
    ])
    mock.AddObject(CLIENT_OBJ, CLIENT_IFACE, {}, [('EndSessionResponse', 'bs', '', '')])
