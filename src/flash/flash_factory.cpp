/*
 * Looks a chip ID up in the chip table and builds the matching flash controller from that row. The
 * row supplies the geometry and addresses as well as the choice of class, so all three branches
 * draw on the same source.
 */
#include "flash/flash_factory.h"

#include "flash/chip_table.h"
#include "flash/eefc_flash.h"
#include "flash/efc_flash.h"
#include "flash/nvm_flash.h"

using sorvanta_comm::FlashController;

std::shared_ptr<Flash> FlashFactory::create(Samba& samba, std::uint32_t chipId) {
  const sorvanta_comm::ChipRow* row = sorvanta_comm::findChip(chipId);
  if (row == nullptr) return nullptr;
  switch (row->controller) {
    case FlashController::efc:
      return std::make_shared<EfcFlash>(samba, row->name, row->flashAddress, row->pages,
                                        row->pageSize, row->planes, row->lockRegions,
                                        row->appletAddress, row->stackAddress,
                                        row->has(sorvanta_comm::kBootFlashBit));
    // This class and the NVM one also take the row's registers value and its brown-out flag, while
    // the EFC class takes the boot-flash flag instead.
    case FlashController::eefc:
      return std::make_shared<EefcFlash>(samba, row->name, row->flashAddress, row->pages,
                                         row->pageSize, row->planes, row->lockRegions,
                                         row->appletAddress, row->stackAddress, row->registers,
                                         row->has(sorvanta_comm::kBrownOut));
    case FlashController::nvm:
      return std::make_shared<NvmFlash>(samba, row->name, row->flashAddress, row->pages,
                                        row->pageSize, row->planes, row->lockRegions,
                                        row->appletAddress, row->stackAddress, row->registers,
                                        row->has(sorvanta_comm::kBrownOut));
  }
  // Reached when the row's controller value matches no case; the caller then gets the same empty
  // pointer as for an unknown ID.
  return nullptr;
}
