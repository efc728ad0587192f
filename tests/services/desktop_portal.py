'''python3-dbusmock template: the XDG desktop portal's Settings interface,
answering the appearance's color-scheme (parameter "color_scheme", default
1: prefer dark), as the real portal does, wrapped in one more variant.'''

import dbus

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Settings'
SYSTEM_BUS = False


def load(mock, parameters):
    scheme = int(parameters.get('color_scheme', 1))
    mock.AddMethods(MAIN_IFACE, [
        ('Read', 'ss', 'v',
         'ret = dbus.UInt32(%d, variant_level=1) if list(args) == ["org.freedesktop.appearance", "color-scheme"] '
         'else dbus.String("", variant_level=1)' % scheme),
    ])
