// The interface of downloading, importing and exporting machine and extension images.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto about = interface_comment("Transfers of disk images and directory trees between here and elsewhere.");

constexpr auto image_class_doc = symbol_comment("What an image is for.");
constexpr auto ImageClass =
        enum_type("ImageClass", comment("A container or virtual machine."), value("machine"),
                  comment("A portable service."), value("portable"), comment("An extension of /usr and /opt."),
                  value("layerpack"), comment("An extension of /etc."), value("etcpack"));

constexpr auto remote_type_doc = symbol_comment("The form an image has at its remote location.");
constexpr auto RemoteType = enum_type("RemoteType", comment("A raw disk image."), value("raw"),
                                      comment("A tarball of a directory tree."), value("tar"));

constexpr auto transfer_type_doc = symbol_comment("What a transfer does.");
constexpr auto TransferType = enum_type(
        "TransferType", comment("Imports a local tarball."), value("import_tar"), comment("Imports a local raw image."),
        value("import_raw"), comment("Imports a local directory."), value("import_fs"), comment("Exports a tarball."),
        value("export_tar"), comment("Exports a raw image."), value("export_raw"), comment("Downloads a tarball."),
        value("pull_tar"), comment("Downloads a raw image."), value("pull_raw"));

constexpr auto verify_doc = symbol_comment("How a download is verified.");
constexpr auto ImageVerify =
        enum_type("ImageVerify", comment("Not at all."), value("no"), comment("By a checksum file."), value("checksum"),
                  comment("By a signed checksum file."), value("signature"));

constexpr auto log_message_doc = symbol_comment("A log message of a transfer.");
constexpr auto LogMessage = struct_type("LogMessage", comment("The text."), member("message", String),
                                        comment("The syslog level."), member("priority", Int));

constexpr auto list_doc = symbol_comment("Lists the ongoing transfers, one per reply.");
constexpr auto ListTransfers = method_requires_more(
        "ListTransfers", input("class", nullable(named(ImageClass))), comment("The transfer's number."),
        output("id", Int), comment("What the transfer does."), output("type", named(TransferType)),
        comment("Where it reads from."), output("remote", String), comment("The local image's name."),
        output("local", String), comment("What the image is for."), output("class", named(ImageClass)),
        comment("How far it got, from 0 to 1."), output("percent", Float));

constexpr auto pull_doc = symbol_comment("Downloads an image.");
constexpr auto Pull = method_supports_more(
        "Pull", comment("The URL to download."), input("remote", String),
        comment("The local name; derived from the URL when missing."), input("local", nullable(String)),
        comment("The form of the remote image."), input("type", named(RemoteType)), comment("What the image is for."),
        input("class", named(ImageClass)), comment("How to verify it."), input("verify", nullable(named(ImageVerify))),
        comment("Whether to replace an image of the same name."), input("force", nullable(Bool)),
        comment("Whether to mark the image read-only."), input("readOnly", nullable(Bool)),
        comment("Whether to keep a pristine copy of the download."), input("keepDownload", nullable(Bool)),
        comment("Whether the caller may be asked to authenticate."),
        input("allowInteractiveAuthentication", nullable(Bool)), comment("How far it got, from 0 to 1."),
        output("progress", nullable(Float)), comment("A log message of the transfer."),
        output("log", nullable(named(LogMessage))), comment("The transfer's number."), output("id", nullable(Int)));

constexpr auto in_progress_doc = symbol_comment("The same transfer is already running.");
constexpr auto AlreadyInProgress = error("AlreadyInProgress");
constexpr auto cancelled_doc = symbol_comment("The transfer was cancelled.");
constexpr auto TransferCancelled = error("TransferCancelled");
constexpr auto failed_doc = symbol_comment("The transfer failed.");
constexpr auto TransferFailed = error("TransferFailed");
constexpr auto no_transfers_doc = symbol_comment("No transfer is running.");
constexpr auto NoTransfers = error("NoTransfers");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_Import, "io.vexmora.Import", about, image_class_doc, ImageClass,
                         remote_type_doc, RemoteType, transfer_type_doc, TransferType, verify_doc, ImageVerify,
                         log_message_doc, LogMessage, list_doc, ListTransfers, pull_doc, Pull, in_progress_doc,
                         AlreadyInProgress, cancelled_doc, TransferCancelled, failed_doc, TransferFailed,
                         no_transfers_doc, NoTransfers);
