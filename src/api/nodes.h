/*
 * Holds the records that the node reads return, the reads themselves, and the tables that tie the
 * records to JSON. The structs are plain data; each has a JsonFields specialization further down
 * that pairs every key with a member pointer. A new member therefore needs an entry there too, or
 * it takes no part in the JSON. Because the tables name the members, a key may differ from its
 * member's name, and several do. Nested structs stand for nested JSON objects, except that
 * NodeDetail merges its base into its own level.
 */
#pragma once

// Nodes: a node in full, its hardware, license, storage pools and PCI devices, and their
// operations.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/client.h"
#include "api/enum/storage_pool_type.h"
#include "api/error.h"
#include "api/instances.h"
#include "api/organizations.h"
#include "util/json_record.h"

namespace zrv::api {

// A node in full: the summary's members on the same level, then two more.
struct NodeDetail : NodeList {
  // These two are what the full node adds to NodeList; code that takes a NodeList can be given a
  // NodeDetail, but a copy made that way drops both.
  std::string SshKey;
  std::string ClientCert;
};

// Read from the "os" object of the node answer.
struct NodeOs {
  std::string Kernel;
  std::string Architecture;
  bool Uefi = false;
};

// Read from the "time" object, which has a "time" key of its own, so the value ends up in
// Time.Time of the response.
struct NodeTime {
  int64_t Time = 0;
  std::string Timezone;
  int64_t Uptime = 0;
};

// One node with its surroundings.
struct GetNodeByIdResponse {
  NodeDetail Node;
  // The optional can be without a value, which is not the same as an empty list, so test it before
  // going through the instances.
  std::optional<std::vector<InstanceList>> Instances;
  std::string Hostname;
  NodeOs Os;
  NodeTime Time;
  // Stands beside the node in the answer, as Hostname does, and not inside Node.
  std::string ZrvVersion;
};

// A struct for a single number because the JSON nests it: "speed": {"current": 3.2} ends up as
// Speed.CurrentGHz == 3.2.
struct NodeHardwareCpuSpeed {
  double CurrentGHz = 0;
};

// The three counts are taken as separate values; nothing here checks that performance and
// efficiency cores add up to the physical ones.
struct NodeHardwareCpuCores {
  int64_t Physical = 0;
  int64_t Performance = 0;
  int64_t Efficiency = 0;
};

struct NodeHardwareCpu {
  std::string Manufacturer;
  std::string Brand;
  NodeHardwareCpuSpeed Speed;
  std::string Governor;
  NodeHardwareCpuCores Cores;
  int64_t Processors = 0;
  int64_t Sockets = 0;
  // A list of plain strings, so it needs no field table of its own; like the other lists it may
  // hold no value.
  std::optional<std::vector<std::string>> Flags;
  bool VirtualizationSupport = false;
};

// Fractional values, hence double; all three start at 0 before decoding.
struct NodeHardwareMemoryVoltage {
  double Current = 0;
  double Min = 0;
  double Max = 0;
};

struct NodeHardwareMemoryData {
  int64_t Size = 0;
  std::string Type;
  bool ECC = false;
  NodeHardwareMemoryVoltage Voltage;
};

// One memory bank.
struct NodeHardwareMemory {
  int64_t Bank = 0;
  bool Empty = false;
  // A plain member and not an optional, so it exists for a bank marked Empty as well. Look at
  // Empty before taking a Size of 0 for a real module's size.
  NodeHardwareMemoryData Data;
};

struct NodeHardwareDisk {
  std::string Device;
  std::string Name;
  // A double, unlike the integer Size of a memory bank, so fractions of the unit are kept.
  double SizeGB = 0;
  std::string Serial;
  std::string Interface;
  std::string SmartStatus;
  std::string Vendor;
  int64_t Temperature = 0;
};

struct NodeHardwareUsb {
  int64_t Bus = 0;
  int64_t Device = 0;
  // Both ids are kept as text, so code that compares them must compare strings; Bus and Device are
  // numbers.
  std::string VendorId;
  std::string ProductId;
  std::string Vendor;
  std::string Name;
  std::string Type;
  bool Removable = false;
  int64_t MaxPower = 0;
};

// Gathers the hardware answer. Vcpus sits at the top level, apart from the counts inside CPU, and
// each of the three lists can be missing on its own.
struct GetNodeHardwareByIdResponse {
  int64_t Vcpus = 0;
  NodeHardwareCpu CPU;
  std::optional<std::vector<NodeHardwareMemory>> Memory;
  std::optional<std::vector<NodeHardwareDisk>> Disks;
  std::optional<std::vector<NodeHardwareUsb>> Usb;
};

struct GetNodeLicenseByIdResponse {
  std::string Key;
  // Kept as the text that was received; Valid is a value of its own and is not worked out from
  // Expiry here.
  std::string Expiry;
  bool Valid = false;
};

// All four figures are stored as received. PercentUsed is not computed from the others, so
// changing one of them leaves it as it was.
struct StoragePoolUsage {
  double CapacityGB = 0;
  double AllocatedGB = 0;
  double AvailableGB = 0;
  double PercentUsed = 0;
};

// One storage pool of a node.
struct StoragePoolDetail {
  std::string Id;
  // The braces give the enum wrapper a defined initial value, as the initializers do for the
  // numbers and flags.
  enums::StoragePoolTypeEnum Type{};
  std::string Name;
  bool Initialized = false;
  bool Available = false;
  bool CanHoldImages = false;
  StoragePoolUsage Usage;
  int64_t VolumeCount = 0;
};

// One PCI device of a node.
struct NodePciDevice {
  std::string Slot;
  // The PCI identity fields are all strings, so any numeric use must parse them first.
  std::string Class;
  std::string Vendor;
  std::string Device;
  std::string Revision;
  std::string ProgrammingInterface;
  std::string IOMMUGroup;
  bool MarkedForPassthrough = false;
};

// As: the record, or AsWritten<record> for a tool that hands it on as JSON (so for the next one).
template <class As = GetNodeByIdResponse>
boost::asio::awaitable<std::expected<As, APIError>> GetNodeById(const Client& c,
                                                                std::string nodeId);

// A call without a type argument gets the decoded record; AsWritten<GetNodeHardwareByIdResponse>
// is the other form instantiated in the source file.
template <class As = GetNodeHardwareByIdResponse>
boost::asio::awaitable<std::expected<As, APIError>> GetNodeHardwareById(const Client& c,
                                                                        std::string nodeId);

// The one node read without a choice of result form.
boost::asio::awaitable<std::expected<GetNodeLicenseByIdResponse, APIError>> GetNodeLicenseById(
    const Client& c, std::string nodeId);

// The answer is the list itself and not an object holding it, so As is an optional vector; a
// success may still carry no value.
template <class As = std::optional<std::vector<StoragePoolDetail>>>
boost::asio::awaitable<std::expected<As, APIError>> GetNodeStoragePoolsById(const Client& c,
                                                                            std::string nodeId);

template <class As = std::optional<std::vector<NodePciDevice>>>
boost::asio::awaitable<std::expected<As, APIError>> GetNodePciDevicesById(const Client& c,
                                                                          std::string nodeId);

}  // namespace zrv::api

namespace zrv::util {

// This and the specializations below must be seen before code that decodes or writes these types,
// which is why they share the header with the structs.
template <>
struct JsonFields<api::NodeDetail> {
  using T = api::NodeDetail;
  // Embed takes in the fields of the base record, so "ssh_key" and "client_cert" stand next to
  // NodeList's own keys. A plain Field would expect the base under a key of its own.
  static constexpr auto fields = std::make_tuple(
      Embed<api::NodeList>(), Field("ssh_key", &T::SshKey), Field("client_cert", &T::ClientCert));
};

template <>
struct JsonFields<api::NodeOs> {
  using T = api::NodeOs;
  static constexpr auto fields =
      std::make_tuple(Field("kernel", &T::Kernel), Field("architecture", &T::Architecture),
                      Field("uefi", &T::Uefi));
};

template <>
struct JsonFields<api::NodeTime> {
  using T = api::NodeTime;
  static constexpr auto fields = std::make_tuple(
      Field("time", &T::Time), Field("timezone", &T::Timezone), Field("uptime", &T::Uptime));
};

template <>
struct JsonFields<api::GetNodeByIdResponse> {
  using T = api::GetNodeByIdResponse;
  // "node" is a nested object read through the NodeDetail table, and the elements of "instances"
  // use the InstanceList table from the instances header.
  static constexpr auto fields = std::make_tuple(
      Field("node", &T::Node), Field("instances", &T::Instances), Field("hostname", &T::Hostname),
      Field("os", &T::Os), Field("time", &T::Time), Field("zrv_version", &T::ZrvVersion));
};

template <>
struct JsonFields<api::NodeHardwareCpuSpeed> {
  // The unit is only in the member's name; the key is plain "current", and no conversion is made
  // here.
  static constexpr auto fields =
      std::make_tuple(Field("current", &api::NodeHardwareCpuSpeed::CurrentGHz));
};

template <>
struct JsonFields<api::NodeHardwareCpuCores> {
  using T = api::NodeHardwareCpuCores;
  static constexpr auto fields =
      std::make_tuple(Field("physical", &T::Physical), Field("performance", &T::Performance),
                      Field("efficiency", &T::Efficiency));
};

template <>
struct JsonFields<api::NodeHardwareCpu> {
  using T = api::NodeHardwareCpu;
  // "virtualization" is shorter than its member VirtualizationSupport. The keys are the platform's
  // contract, so renaming a member must leave its string alone.
  static constexpr auto fields = std::make_tuple(
      Field("manufacturer", &T::Manufacturer), Field("brand", &T::Brand), Field("speed", &T::Speed),
      Field("governor", &T::Governor), Field("cores", &T::Cores),
      Field("processors", &T::Processors), Field("sockets", &T::Sockets), Field("flags", &T::Flags),
      Field("virtualization", &T::VirtualizationSupport));
};

template <>
struct JsonFields<api::NodeHardwareMemoryVoltage> {
  using T = api::NodeHardwareMemoryVoltage;
  static constexpr auto fields =
      std::make_tuple(Field("current", &T::Current), Field("min", &T::Min), Field("max", &T::Max));
};

template <>
struct JsonFields<api::NodeHardwareMemoryData> {
  using T = api::NodeHardwareMemoryData;
  // "voltage" is an object with its own table, so {"voltage": {"min": 1.1}} sets Voltage.Min to
  // 1.1.
  static constexpr auto fields =
      std::make_tuple(Field("size", &T::Size), Field("type", &T::Type), Field("ecc", &T::ECC),
                      Field("voltage", &T::Voltage));
};

template <>
struct JsonFields<api::NodeHardwareMemory> {
  using T = api::NodeHardwareMemory;
  static constexpr auto fields =
      std::make_tuple(Field("bank", &T::Bank), Field("empty", &T::Empty), Field("data", &T::Data));
};

template <>
struct JsonFields<api::NodeHardwareDisk> {
  using T = api::NodeHardwareDisk;
  // "size" fills SizeGB; the memory record uses the same key for a member named Size, so the two
  // should not be mixed up.
  static constexpr auto fields =
      std::make_tuple(Field("device", &T::Device), Field("name", &T::Name),
                      Field("size", &T::SizeGB), Field("serial", &T::Serial),
                      Field("interface", &T::Interface), Field("smart_status", &T::SmartStatus),
                      Field("vendor", &T::Vendor), Field("temperature", &T::Temperature));
};

template <>
struct JsonFields<api::NodeHardwareUsb> {
  using T = api::NodeHardwareUsb;
  static constexpr auto fields = std::make_tuple(
      Field("bus", &T::Bus), Field("device", &T::Device), Field("vendor_id", &T::VendorId),
      Field("product_id", &T::ProductId), Field("vendor", &T::Vendor), Field("name", &T::Name),
      Field("type", &T::Type), Field("removable", &T::Removable), Field("max_power", &T::MaxPower));
};

template <>
struct JsonFields<api::GetNodeHardwareByIdResponse> {
  using T = api::GetNodeHardwareByIdResponse;
  // "memory", "disks" and "usb" are arrays whose elements are decoded with the tables of their own
  // record types above.
  static constexpr auto fields =
      std::make_tuple(Field("vcpus", &T::Vcpus), Field("cpu", &T::CPU), Field("memory", &T::Memory),
                      Field("disks", &T::Disks), Field("usb", &T::Usb));
};

template <>
struct JsonFields<api::GetNodeLicenseByIdResponse> {
  using T = api::GetNodeLicenseByIdResponse;
  static constexpr auto fields = std::make_tuple(Field("key", &T::Key), Field("expiry", &T::Expiry),
                                                 Field("valid", &T::Valid));
};

template <>
struct JsonFields<api::StoragePoolUsage> {
  using T = api::StoragePoolUsage;
  // The first three keys lack the GB of their members: "capacity": 500.5 gives CapacityGB ==
  // 500.5.
  static constexpr auto fields =
      std::make_tuple(Field("capacity", &T::CapacityGB), Field("allocated", &T::AllocatedGB),
                      Field("available", &T::AvailableGB), Field("percent_used", &T::PercentUsed));
};

template <>
struct JsonFields<api::StoragePoolDetail> {
  using T = api::StoragePoolDetail;
  // "usage" is nested, so the capacity of a pool is reached as Usage.CapacityGB and not on the
  // pool itself.
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::Id), Field("type", &T::Type), Field("name", &T::Name),
                      Field("initialized", &T::Initialized), Field("available", &T::Available),
                      Field("can_hold_images", &T::CanHoldImages), Field("usage", &T::Usage),
                      Field("volume_count", &T::VolumeCount));
};

template <>
struct JsonFields<api::NodePciDevice> {
  using T = api::NodePciDevice;
  // "prog_if" is the key for ProgrammingInterface, the one here that cannot be told from the
  // member's name.
  static constexpr auto fields = std::make_tuple(
      Field("slot", &T::Slot), Field("class", &T::Class), Field("vendor", &T::Vendor),
      Field("device", &T::Device), Field("revision", &T::Revision),
      Field("prog_if", &T::ProgrammingInterface), Field("iommu_group", &T::IOMMUGroup),
      Field("marked_for_passthrough", &T::MarkedForPassthrough));
};

}  // namespace zrv::util
