/*
 * Builds every service part on one port: the members are constructed in declaration order, each
 * taking references to the ones made before it. Only then does the body set the NCP queue's
 * observer and start the link's reader, and open adds opening the serial device in front.
 */
#include "ncp/service/service_parts.h"

namespace mp::ncp {

ServiceParts::ServiceParts(std::unique_ptr<Port> openPort, const ServiceOptions& options)
    : port(std::move(openPort)),
      ncpQueue(options.queueCapacity),
      serviceQueue(options.queueCapacity),
      link(*port, options.link),
      soc(link, info, options.firmwareDir),
      firmware(link, reports,
               FirmwareUpdateOptions{options.firmwareDir, options.dfuResultTimeout, options.dfuPollPause,
                                     options.settlePause, options.xmodem}),
      network(link, info, ncpQueue, reports) {
    ncpQueue.setObserver(options.observer);
    // Started last, after every member is constructed, so the reader never runs while a part it
    // may reach is still unbuilt.
    link.startReader();
}

Result<std::unique_ptr<ServiceParts>> ServiceParts::open(const ServiceOptions& options) {
    auto [port, err] = SerialPort::open(options.device);
    if (err) return {nullptr, std::move(err)};
    return {std::make_unique<ServiceParts>(std::unique_ptr<Port>(port), options), {}};
}

}  // namespace mp::ncp
