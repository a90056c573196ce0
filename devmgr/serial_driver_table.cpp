#include "devmgr/stream_driver.h"
#include "driver/core/serial_driver.h"

namespace devmgr {
namespace {

// Filled by name: entries of one signature (close and preClose, deinit and
// preDeinit, powerUp and powerDown) cannot change places unnoticed.
constexpr StreamDriver MakeSerialDriver() {
  StreamDriver table{};
  table.init = COM_Init;
  table.deinit = COM_Deinit;
  table.preDeinit = COM_PreDeinit;
  table.open = COM_Open;
  table.close = COM_Close;
  table.preClose = COM_PreClose;
  table.read = COM_Read;
  table.write = COM_Write;
  table.ioControl = COM_IOControl;
  table.powerUp = COM_PowerUp;
  table.powerDown = COM_PowerDown;
  return table;
}

constexpr StreamDriver kSerialDriver = MakeSerialDriver();

}  // namespace

const StreamDriver& SerialDriver() { return kSerialDriver; }

}  // namespace devmgr
