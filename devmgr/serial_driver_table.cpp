/*
 * Fills one shared StreamDriver by position, so entries of equal type, such as deinit and
 * preDeinit, could swap unnoticed.
 */
#include "devmgr/stream_driver.h"
#include "driver/core/serial_driver.h"

namespace devmgr {

const StreamDriver& SerialDriver() {
  static const StreamDriver table = {
      COM_Init,  COM_Deinit, COM_PreDeinit, COM_Open,    COM_Close,     COM_PreClose,
      COM_Read,  COM_Write,  COM_IOControl, COM_PowerUp, COM_PowerDown,
  };
  return table;
}

}  // namespace devmgr
