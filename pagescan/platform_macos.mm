// The platform layer on PDFKit (page text), AppKit (image loading and the
// bitmap) and Vision (text recognition). Compiled with ARC on macOS only.
//
// Every call runs inside its own autorelease pool, since the program has no
// run loop to drain one, and Objective-C exceptions are caught here so that
// none crosses into the portable code.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#import <ImageIO/ImageIO.h>
#import <PDFKit/PDFKit.h>
#import <Vision/Vision.h>

#include <climits>

#include "pagescan/input_file.h"
#include "pagescan/platform.h"

namespace pagescan {
namespace {

// UTF-8 bytes of a string; NUL characters inside it are kept.
std::string ToUtf8(NSString* s) {
  NSData* data = [s dataUsingEncoding:NSUTF8StringEncoding];
  if (data == nil) return std::string();
  return std::string(static_cast<const char*>(data.bytes), data.length);
}

// The contents of the regular file at `path` (taken relative to the current
// directory when not absolute), read through the descriptor whose type was
// checked; nil for anything else, which is refused without waiting (a FIFO
// without a writer, a device). Raises when the read fails.
NSData* ReadRegularFile(const std::string& path) {
  kit::Result<InputFile> file = InputFile::Open(path);
  if (!file.ok()) return nil;
  NSFileHandle* handle = [[NSFileHandle alloc] initWithFileDescriptor:file->fd() closeOnDealloc:NO];
  return [handle readDataToEndOfFile];
}

// Whether the image's header declares more than kMaxImagePixels, read by
// ImageIO without decoding the pixels. Data ImageIO does not know (a PDF,
// which NSImage also loads) is left to NSImage.
bool DeclaresTooManyPixels(NSData* data) {
  CGImageSourceRef source = CGImageSourceCreateWithData((__bridge CFDataRef)data, nullptr);
  if (source == nullptr) return false;
  NSDictionary* properties = CFBridgingRelease(CGImageSourceCopyPropertiesAtIndex(source, 0, nullptr));
  CFRelease(source);
  NSNumber* width = properties[(__bridge NSString*)kCGImagePropertyPixelWidth];
  NSNumber* height = properties[(__bridge NSString*)kCGImagePropertyPixelHeight];
  if (width == nil || height == nil) return false;
  const long long w = width.longLongValue;
  const long long h = height.longLongValue;
  return w > 0 && h > 0 && (w > kMaxImagePixels / h);
}

class PdfKitDocument : public PdfDocument {
 public:
  explicit PdfKitDocument(PDFDocument* doc) : doc_(doc) {}

  int PageCount() override {
    NSInteger count = doc_.pageCount;
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
  }

  std::optional<std::string> PageText(int index) override {
    @autoreleasepool {
      @try {
        PDFPage* page = [doc_ pageAtIndex:static_cast<NSUInteger>(index)];
        if (page == nil) return std::nullopt;
        NSString* text = page.string;
        if (text == nil) return std::nullopt;
        return ToUtf8(text);
      } @catch (NSException*) {
        return std::nullopt;
      }
    }
  }

 private:
  PDFDocument* doc_;
};

class AppKitImage : public Image {
 public:
  explicit AppKitImage(NSImage* image) : image(image) {}
  NSImage* image;
};

// Owns one reference to the bitmap image.
class CoreGraphicsBitmap : public Bitmap {
 public:
  explicit CoreGraphicsBitmap(CGImageRef image) : image(CGImageRetain(image)) {}
  ~CoreGraphicsBitmap() override { CGImageRelease(image); }
  CoreGraphicsBitmap(const CoreGraphicsBitmap&) = delete;
  CoreGraphicsBitmap& operator=(const CoreGraphicsBitmap&) = delete;
  CGImageRef image;
};

class MacPlatform : public Platform {
 public:
  std::unique_ptr<PdfDocument> OpenPdf(const std::string& path) override {
    @autoreleasepool {
      @try {
        NSData* data = ReadRegularFile(path);
        if (data == nil) return nullptr;
        PDFDocument* doc = [[PDFDocument alloc] initWithData:data];
        if (doc == nil) return nullptr;
        return std::make_unique<PdfKitDocument>(doc);
      } @catch (NSException*) {
        return nullptr;
      }
    }
  }

  std::unique_ptr<Image> LoadImage(const std::string& path) override {
    @autoreleasepool {
      @try {
        NSData* data = ReadRegularFile(path);
        if (data == nil || DeclaresTooManyPixels(data)) return nullptr;
        NSImage* image = [[NSImage alloc] initWithData:data];
        if (image == nil) return nullptr;
        return std::make_unique<AppKitImage>(image);
      } @catch (NSException*) {
        return nullptr;
      }
    }
  }

  std::unique_ptr<Bitmap> MakeBitmap(Image& image) override {
    @autoreleasepool {
      @try {
        NSImage* ns = static_cast<AppKitImage&>(image).image;
        NSSize size = ns.size;
        NSRect rect = NSMakeRect(0, 0, size.width, size.height);
        CGImageRef cg = [ns CGImageForProposedRect:&rect context:nil hints:nil];
        if (cg == nullptr) return nullptr;
        return std::make_unique<CoreGraphicsBitmap>(cg);
      } @catch (NSException*) {
        return nullptr;
      }
    }
  }

  kit::Result<std::vector<TextObservation>> RecognizeText(Bitmap& bitmap, const RecognitionOptions& options) override {
    if (@available(macOS 10.15, *)) {
      @autoreleasepool {
        @try {
          VNRecognizeTextRequest* request = [[VNRecognizeTextRequest alloc] init];
          request.recognitionLevel = options.level == RecognitionLevel::kAccurate
                                         ? VNRequestTextRecognitionLevelAccurate
                                         : VNRequestTextRecognitionLevelFast;
          request.usesLanguageCorrection = options.language_correction ? YES : NO;
          NSMutableArray<NSString*>* languages = [NSMutableArray array];
          for (const std::string& tag : options.languages) {
            NSString* s = [NSString stringWithUTF8String:tag.c_str()];
            if (s != nil) [languages addObject:s];
          }
          request.recognitionLanguages = languages;

          VNImageRequestHandler* handler =
              [[VNImageRequestHandler alloc] initWithCGImage:static_cast<CoreGraphicsBitmap&>(bitmap).image
                                                     options:@{}];
          NSError* error = nil;
          if (![handler performRequests:@[ request ] error:&error]) {
            return kit::NewError(error != nil ? ToUtf8(error.localizedDescription) : std::string());
          }

          std::vector<TextObservation> observations;
          for (VNRecognizedTextObservation* observation in request.results) {
            TextObservation o;
            NSArray<VNRecognizedText*>* top = [observation topCandidates:1];
            if (top.count > 0) o.best = ToUtf8(top[0].string);
            observations.push_back(std::move(o));
          }
          return observations;
        } @catch (NSException* e) {
          return kit::NewError(ToUtf8(e.reason ?: e.name));
        }
      }
    }
    return kit::NewError("o reconhecimento de texto exige o macOS 10.15 ou posterior");
  }
};

}  // namespace

std::unique_ptr<Platform> NewPlatform() { return std::make_unique<MacPlatform>(); }

}  // namespace pagescan
