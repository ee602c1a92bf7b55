// The platform layer on PDFKit (page text), AppKit (image loading and the
// bitmap) and Vision (text recognition). Compiled with ARC on macOS only.
//
// Every call runs inside its own autorelease pool, since the program has no
// run loop to drain one, and Objective-C exceptions are caught here so that
// none crosses into the portable code.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#import <PDFKit/PDFKit.h>
#import <Vision/Vision.h>

#include <climits>

#include "pagescan/platform.h"

namespace pagescan {
namespace {

// UTF-8 bytes of a string; NUL characters inside it are kept.
std::string ToUtf8(NSString* s) {
  NSData* data = [s dataUsingEncoding:NSUTF8StringEncoding];
  if (data == nil) return std::string();
  return std::string(static_cast<const char*>(data.bytes), data.length);
}

// The path as the file system names it: any bytes, taken relative to the
// current directory when not absolute.
NSString* FilePath(const std::string& path) {
  if (path.empty()) return nil;
  return [[NSFileManager defaultManager] stringWithFileSystemRepresentation:path.c_str() length:path.size()];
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
        NSString* file = FilePath(path);
        if (file == nil) return nullptr;
        PDFDocument* doc = [[PDFDocument alloc] initWithURL:[NSURL fileURLWithPath:file]];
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
        NSString* file = FilePath(path);
        if (file == nil) return nullptr;
        NSImage* image = [[NSImage alloc] initWithContentsOfFile:file];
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
