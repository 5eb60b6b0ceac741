'''GATT objects for the bluez5 mock template

Loaded into a running bluez5 mock with AddTemplate. Adds one method on org.bluez.Mock that
puts the vendor GATT service on a device, with an I/O characteristic that answers one
feature command (the root feature's "get feature index") the way the mouse does, and
records every value written to it.
'''

import dbus

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = 'org.bluez.Mock'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
DESC_IFACE = 'org.bluez.GattDescriptor1'
DEVICE_IFACE = 'org.bluez.Device1'
CLIENT_CONFIGURATION = '00002902-0000-1000-8000-00805f9b34fb'

# Feature ids of the mock mouse and their indexes.
FEATURES = {0x0000: 0, 0x0001: 1, 0x0003: 2}


def load(_mock, _parameters):
    pass


def _start_notify(char):
    char.notifying = True


def _stop_notify(char):
    char.notifying = False


def _read_value(char, _options):
    return dbus.Array(char.value, signature='y')


def _write_value(char, value, options):
    value = [int(b) for b in value]
    kind = str(options.get('type', 'request'))
    char.writes.append((value, kind))
    # A variable-length value: feature index, function and software id, parameters.
    if len(value) >= 2 and value[0] == 0 and (value[1] >> 4) == 0 and char.notifying:
        wanted = (value[2] << 8 | value[3]) if len(value) >= 4 else (value[2] << 8 if len(value) >= 3 else 0)
        index = FEATURES.get(wanted, 0)
        answer = [0x00, value[1], index, 0x00, 0x02 if wanted in FEATURES else 0x00] + [0] * 13
        char.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
            CHAR_IFACE,
            {'Value': dbus.Array(answer, signature='y', variant_level=1)},
            dbus.Array([], signature='s'),
        ])


def _writes(char):
    return dbus.Array([dbus.Struct((dbus.Array(v, signature='y'), k), signature='ays')
                       for v, k in char.writes], signature='(ays)')


def _add(manager, path, interface, props, methods):
    # Functions as method code run in the mock itself.
    manager.AddObject(path, interface, props, methods)
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(path), {interface: props}])
    return mockobject.objects[path]


@dbus.service.method(MOCK_IFACE, in_signature='osbb', out_signature='s')
def AddQrpService(self, device_path, service_uuid, with_configuration, resolve):
    '''Puts the vendor service on a device: service 0x0010, the variable-length I/O
    characteristic 0x0011 and, when asked, its client configuration 0x0012; then, when asked,
    says the device's services are resolved.

    Returns the service's object path.
    '''
    manager = mockobject.objects['/']
    service_path = device_path + '/service0010'
    char_path = service_path + '/char0011'
    io_uuid = '%08x' % (int(service_uuid[:8], 16) + 1) + service_uuid[8:]

    _add(manager, service_path, SERVICE_IFACE, {
        'UUID': dbus.String(service_uuid, variant_level=1),
        'Device': dbus.ObjectPath(device_path, variant_level=1),
        'Primary': dbus.Boolean(True, variant_level=1),
        'Includes': dbus.Array([], signature='o', variant_level=1),
    }, [])
    char = _add(manager, char_path, CHAR_IFACE, {
        'UUID': dbus.String(io_uuid, variant_level=1),
        'Service': dbus.ObjectPath(service_path, variant_level=1),
        'Flags': dbus.Array(['write-without-response', 'notify'], signature='s', variant_level=1),
        'Notifying': dbus.Boolean(False, variant_level=1),
    }, [
        ('ReadValue', 'a{sv}', 'ay', _read_value),
        ('WriteValue', 'aya{sv}', '', _write_value),
        ('StartNotify', '', '', _start_notify),
        ('StopNotify', '', '', _stop_notify),
        ('Writes', '', 'a(ays)', _writes),
    ])
    char.value = [0x01]
    char.writes = []
    char.notifying = False
    if with_configuration:
        _add(manager, char_path + '/desc0012', DESC_IFACE, {
            'UUID': dbus.String(CLIENT_CONFIGURATION, variant_level=1),
            'Characteristic': dbus.ObjectPath(char_path, variant_level=1),
        }, [('ReadValue', 'a{sv}', 'ay', lambda _d, _o: dbus.Array([0, 0], signature='y'))])
    # As bluetoothd: the device says its services are resolved once every object is exported.
    if resolve:
        _set_services_resolved(device_path, True)
    return service_path


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetServicesResolved(self, device_path, resolved):
    '''The device's ServicesResolved property, with its change signal.'''
    _set_services_resolved(device_path, resolved)


def _set_services_resolved(device_path, resolved):
    device = mockobject.objects[device_path]
    device.props[DEVICE_IFACE]['ServicesResolved'] = dbus.Boolean(resolved, variant_level=1)
    device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        DEVICE_IFACE,
        {'ServicesResolved': dbus.Boolean(resolved, variant_level=1)},
        dbus.Array([], signature='s'),
    ])


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def RemoveQrpService(self, device_path):
    '''Takes the vendor service off a device again, as bluetoothd does on disconnection.'''
    manager = mockobject.objects['/']
    service_path = device_path + '/service0010'
    _set_services_resolved(device_path, False)
    for path in sorted([p for p in mockobject.objects if p == service_path or
                        p.startswith(service_path + '/')], reverse=True):
        interfaces = list(mockobject.objects[path].props.keys())
        manager.RemoveObject(path)
        manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
            dbus.ObjectPath(path), dbus.Array(interfaces, signature='s')])
